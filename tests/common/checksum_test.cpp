/*
 * Checks checksum32(), which XORs the whole little-endian words of a block into a start value and
 * returns the complement. Fixed blocks cover the formula, leftover bytes and a block that holds
 * its own checksum; a sweep over lengths and start offsets then compares it with a sum built word
 * by word.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/common.h"

TEST(Checksum32, ComplementsTheXorOfWholeLittleEndianWords) {
  const uint8_t block[] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40};
  EXPECT_EQ(~(0x04030201u ^ 0x40302010u), checksum32(block, sizeof block, 0));
  EXPECT_EQ(~(0x04030201u ^ 0x40302010u ^ 0xAABBCCDDu),
            checksum32(block, sizeof block, 0xAABBCCDD));
}

TEST(Checksum32, LeavesOutTrailingBytesOfAPartialWord) {
  const uint8_t block[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xEE, 0xDD};
  for (size_t length : {4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(~0x04030201u, checksum32(block, length, 0));
  }
  // Fewer than four bytes make no word, so the result is the complement of the start value 0.
  EXPECT_EQ(0xFFFFFFFFu, checksum32(block, 3, 0));
  EXPECT_EQ(0xFFFFFFFFu, checksum32(block, 0, 0));
}

TEST(Checksum32, ABlockHoldingItsOwnChecksumSumsToZero) {
  std::vector<uint8_t> block(64);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 5);
  // The field must be zero while the sum is taken. If the other words XOR to X, the field gets ~X;
  // the whole then XORs to 0xFFFFFFFF, whose complement is 0.
  put_le32(block.data(), 8, 0);
  put_le32(block.data(), 8, checksum32(block.data(), block.size(), 0));
  EXPECT_EQ(0u, checksum32(block.data(), block.size(), 0));
}

// Long blocks are summed many bytes at a time: every word must still count
// once, at every length and wherever the block starts in memory.
TEST(Checksum32, EveryWholeWordCountsOnceAtAnyLengthAndAlignment) {
  std::vector<uint8_t> memory(200);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t start = 0; start < 4; ++start) {
    const uint8_t *block = memory.data() + start;
    uint32_t expected = 0x5A5A5A5A;
    for (size_t length = 0; length <= 160; ++length) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", length " << length);
      // Expected grows by one word at each multiple of four: length 8 adds the word at offset 4,
      // and 9 to 11 add nothing. Length 0 is kept out because length - 4 would wrap around.
      if (length >= 4 && length % 4 == 0) expected ^= get_le32(block, length - 4);
      EXPECT_EQ(~expected, checksum32(block, length, 0x5A5A5A5A));
    }
  }
}
