#include "common/common.h"

uint32_t checksum32(const void *data, size_t length, uint32_t seed) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t sum = seed;
  for (size_t offset = 0; length - offset >= 4; offset += 4) sum ^= get_le32(bytes, offset);
  return ~sum;
}
