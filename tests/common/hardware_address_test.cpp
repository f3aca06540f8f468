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
  EXPECT_EQ(0u, hex_text(address, 2, buffer, 0));
  EXPECT_EQ('#', buffer[0]);
}
