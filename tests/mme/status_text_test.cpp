#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "mme/mme.h"

TEST(StatusText, GivesTheDevicesOwnWording) {
  // clang-format off
  const struct {
    uint16_t mmtype;
    uint8_t status;
    const char *text;
  } cases[] = {
      {0xA005, 0x10, "Bad Address"},  // first row of the table
      {0xA100, 0x05, "Flash Failure"},  // last row
      {0xA029, 0x44, "Bad PIB Checksum"},
      {0xA049, 0x20, "Invalid Duration"},
      {0xA021, 0x50, "Fail to lock NVM"},  // three spellings of one fault, each kept
      {0xA0B1, 0x23, "Fail to Lock NVM"},
      {0xA00D, 0x40, "Failed to Lock NVM"},
      {0xA0C5, 0x07, "Link Update in Progress, try again later"},
      {0xA0C9, 0x07, "Link Update in Progress. Try again later"},
      {0xA08D, 0x11, "Refused"},  // a text shared by two rows
      {0xA099, 0x80, "Bad Length"},  // a code above 0x7F compares unsigned
      {0xA099, 0x01, "Misaligned Address"},
      {0xA081, 0x5A, "Failed to Lock NVM"},  // last row of a run
      {0xA081, 0x10, "Bad Module ID"},  // first row of a run
      {0xA069, 0x02, "Not Supported"},  // a run of one row
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mmtype << " " << int(c.status));
    EXPECT_STREQ(c.text, status_text(c.mmtype, c.status));
  }
}

TEST(StatusText, FallsBackToSuccessOrFailureWithoutARow) {
  // clang-format off
  const struct {
    uint16_t mmtype;
    uint8_t status;
    const char *text;
  } cases[] = {
      {0xA001, 0x00, "Success"},  // DEVICE_VERSION.CNF has no rows
      {0xA001, 0x01, "Failure"},
      {0xA07D, 0xFF, "Failure"},  // nor has FACTORY_DEFAULTS.CNF
      {0xA029, 0x01, "Failure"},  // a known type, an unknown code
      {0xA029, 0x00, "Success"},
      {0xA029, 0xFF, "Failure"},
      {0x0000, 0x10, "Failure"},  // below the first type
      {0xFFFF, 0x10, "Failure"},  // above the last
      {0xA004, 0x10, "Failure"},  // beside a type that has rows
      {0xA006, 0x10, "Failure"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mmtype << " " << int(c.status));
    EXPECT_STREQ(c.text, status_text(c.mmtype, c.status));
  }
}

// The binary searches find a row only while the table is in ascending order
// with no pair twice: every one of the 183 rows must still be found.
TEST(StatusText, FindsEveryRowOfTheTable) {
  int found = 0;
  std::set<uint16_t> types;
  for (uint32_t mmtype = 0xA000; mmtype <= 0xA1FF; ++mmtype) {
    for (uint32_t status = 0; status <= 0xFF; ++status) {
      const char *text = status_text(static_cast<uint16_t>(mmtype), static_cast<uint8_t>(status));
      ASSERT_NE(nullptr, text);
      if (std::strcmp(text, "Success") != 0 && std::strcmp(text, "Failure") != 0) {
        ++found;
        types.insert(static_cast<uint16_t>(mmtype));
      }
    }
  }
  EXPECT_EQ(183, found);
  EXPECT_EQ(35u, types.size());
  for (uint16_t own : {WRITE_MODULE_CNF, READ_MODULE_CNF, FLASH_MODULE_CNF, DEVICE_ATTRIBUTES_CNF,
                       KEYED_FLASH_CNF})
    EXPECT_EQ(1u, types.count(own)) << std::hex << own;
  EXPECT_EQ(0u, types.count(DEVICE_VERSION_CNF));
  EXPECT_EQ(0u, types.count(FACTORY_DEFAULTS_CNF));
}
