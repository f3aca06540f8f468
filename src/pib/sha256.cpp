// SHA-256 of FIPS 180-2, as stamping uses it to recognise a PIB variant.
#include <cstring>

#include "pib/pib.h"

static const uint32_t round_constants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

static const uint32_t initial_words[8] = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
};

// Every caller passes an n from 2 to 25; it must stay within 1 to 31, because an n of 0 would
// shift by 32, which is undefined for a 32-bit value.
static inline uint32_t rotate_right(uint32_t x, int n) { return x >> n | x << (32 - n); }

// Each byte is widened to unsigned before its shift; left as a promoted int, a top byte of 0x80 or
// more would shift into the sign bit.
static inline uint32_t get_be32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

static inline void put_be32(uint8_t *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Folds one 64-byte block into `words` in place. The block is read byte by byte, so it may sit at
// any alignment, as it does when sha256_add passes the caller's own memory.
static void compress(uint32_t words[8], const uint8_t block[64]) {
  uint32_t schedule[64];
  for (int t = 0; t < 16; ++t) schedule[t] = get_be32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotate_right(schedule[t - 15], 7) ^ rotate_right(schedule[t - 15], 18) ^
                  schedule[t - 15] >> 3;
    uint32_t s1 = rotate_right(schedule[t - 2], 17) ^ rotate_right(schedule[t - 2], 19) ^
                  schedule[t - 2] >> 10;
    schedule[t] = schedule[t - 16] + s0 + schedule[t - 7] + s1;
  }
  uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
  uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    uint32_t choice = (e & f) ^ (~e & g);
    uint32_t temporary1 = h + sum1 + choice + round_constants[t] + schedule[t];
    uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t temporary2 = sum0 + majority;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and `e` needs `d` before `d` becomes `c`.
    h = g, g = f, f = e, e = d + temporary1;
    d = c, c = b, b = a, a = temporary1 + temporary2;
  }
  words[0] += a, words[1] += b, words[2] += c, words[3] += d;
  words[4] += e, words[5] += f, words[6] += g, words[7] += h;
}

void sha256_start(sha256_state *state) {
  std::memcpy(state->words, initial_words, sizeof state->words);
  state->count = 0;
  std::memset(state->block, 0, sizeof state->block);
}

// Between calls, `count % 64` tells how many bytes wait in `block`, so no separate fill level is
// kept. The PIB's digest region, added in one call of 4620 bytes, compresses 72 blocks (4608
// bytes) and leaves 12 waiting.
void sha256_add(sha256_state *state, const void *bytes, size_t count) {
  if (count == 0) return;  // `bytes` may then be null
  const uint8_t *next = static_cast<const uint8_t *>(bytes);
  size_t used = static_cast<size_t>(state->count % 64);
  state->count += count;
  if (used != 0) {
    // With 60 bytes waiting and 10 coming, 4 complete the block and the other 6 go on to the code
    // below.
    size_t take = count < 64 - used ? count : 64 - used;
    std::memcpy(state->block + used, next, take);
    next += take, count -= take, used += take;
    if (used < 64) return;
    compress(state->words, state->block);
  }
  for (; count >= 64; next += 64, count -= 64) compress(state->words, next);
  if (count != 0) std::memcpy(state->block, next, count);
}

// Ends the message and writes the digest. The state is all zeros afterwards, so it needs
// sha256_start before another message.
void sha256_finish(sha256_state *state, uint8_t digest[32]) {
  uint64_t bit_count = state->count * 8;
  size_t used = static_cast<size_t>(state->count % 64);
  // The 0x80 marker and the 64-bit length need 9 bytes: a block with more
  // than 55 bytes used spills them into one more block.
  state->block[used++] = 0x80;
  // `used` now includes the marker: 55 message bytes give 56 and still fit, 56 give 57 and spill.
  if (used > 56) {
    std::memset(state->block + used, 0, 64 - used);
    compress(state->words, state->block);
    used = 0;
  }
  std::memset(state->block + used, 0, 56 - used);
  // The length goes in big-endian: for 4620 bytes, 36960 bits or 0x9060, the block ends in 0x90
  // 0x60.
  for (int i = 0; i < 8; ++i)
    state->block[56 + i] = static_cast<uint8_t>(bit_count >> (56 - 8 * i));
  compress(state->words, state->block);
  for (int i = 0; i < 8; ++i) put_be32(digest + 4 * i, state->words[i]);
  // Nothing of the message stays behind in the state.
  std::memset(state, 0, sizeof *state);
}
