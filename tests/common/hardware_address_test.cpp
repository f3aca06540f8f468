/*
 * Checks both directions of hardware address text: bytes rendered into a bounded buffer, and text
 * parsed back into six bytes. The tests share no state, and their tables pair each input with its
 * exact result, including what stays unwritten.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common.h"

TEST(HexText, RendersOnlyWhatFitsTheBuffer) {
  const uint8_t address[] = {0x00, 0xB0, 0x52, 0x0A, 0xBC, 0xFF};
  const struct {
    uint32_t size;
    uint32_t length;
    const char *text;
  } cases[] = {
      {18, 17, "00:B0:52:0A:BC:FF"},
      {17, 14, "00:B0:52:0A:BC"},  // room for 5 bytes only
      {3, 2, "00"},
      {2, 0, ""},
      {1, 0, ""},
  };
  // Each rendered byte needs three characters, two digits plus a colon or the terminator, so size
  // 17 gives 17 / 3 = 5 bytes and 14 characters.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(c.length, hex_text(address, 6, buffer, c.size));
    EXPECT_STREQ(c.text, buffer);
    EXPECT_EQ('#', buffer[c.size]);  // nothing written past size
  }
}

TEST(HexText, WritesNothingIntoAZeroSizedBuffer) {
  const uint8_t address[] = {0x12, 0x34};
  char buffer[4] = {'#', '#', '#', '#'};
  // At size 0 there is no room even for the terminator, so the first byte must keep its filler.
  EXPECT_EQ(0u, hex_text(address, 2, buffer, 0));
  EXPECT_EQ('#', buffer[0]);
}

TEST(ParseHardwareAddress, TakesSixPairsJoinedByColonsOrRunTogether) {
  const uint8_t expected[] = {0x00, 0xB0, 0x52, 0x0A, 0xBC, 0xFF};
  const struct {
    const char *text;
    int result;
  } cases[] = {
      {"00:B0:52:0A:BC:FF", 0},
      {"00:b0:52:0a:bc:ff", 0},
      {"00B0520ABCFF", 0},
      {"00b0520abcff", 0},
      {"", -1},
      {"00:B0:52:0A:BC", -1},      // five pairs
      {"00:B0:52:0A:BC:FF:", -1},  // a trailing separator
      {"00:B0:52:0A:BC:FF0", -1},
      {"00B0520ABCF", -1},
      {"00B0520ABCFF00", -1},
      {"00-B0-52-0A-BC-FF", -1},
      {"00:B052:0A:BC:FF", -1},  // mixed forms
      {"0:B0:52:0A:BC:FF", -1},
      {"00:G0:52:0A:BC:FF", -1},
      {" 00:B0:52:0A:BC:FF", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    // A refused text must leave the destination as it was.
    const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(c.result, parse_hardware_address(c.text, address));
    EXPECT_EQ(0, std::memcmp(c.result == 0 ? expected : untouched, address, 6));
  }
}
