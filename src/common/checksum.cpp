#include <cstring>

#include "common/common.h"

// Eight bytes as a little-endian 64-bit word: two little-endian 32-bit words,
// the first in the low half, whatever the host's byte order.
static uint64_t get_le64(const uint8_t *bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

uint32_t checksum32(const void *data, size_t length, uint32_t seed) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // XOR takes the words in any order and grouping: a whole image goes 32
  // bytes at a time into four independent 64-bit sums, each holding two
  // words' sums side by side, folded into one at the end.
  uint64_t lanes[4] = {0, 0, 0, 0};
  size_t offset = 0;
  for (; length - offset >= 32; offset += 32)
    for (int lane = 0; lane < 4; ++lane) lanes[lane] ^= get_le64(bytes + offset + 8 * lane);
  uint64_t folded = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
  uint32_t sum = seed ^ static_cast<uint32_t>(folded) ^ static_cast<uint32_t>(folded >> 32);
  for (; length - offset >= 4; offset += 4) sum ^= get_le32(bytes, offset);
  return ~sum;
}
