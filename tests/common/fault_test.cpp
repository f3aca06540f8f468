#include "common/fault.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// A line longer than any buffer is kept whole: a path can be that long.
TEST(MakeFault, KeepsALongLineWhole) {
  std::string path(5000, 'p');
  fault f = make_fault(1, 0, "%s: not a regular file", path.c_str());
  EXPECT_EQ(path + ": not a regular file", f.line);
  EXPECT_FALSE(f.has_adapter);
  const uint8_t adapter[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x03};
  fault about = fault_about(f, adapter);
  EXPECT_TRUE(about.has_adapter);
  EXPECT_EQ(0, std::memcmp(adapter, about.adapter, ADDRESS_LENGTH));
  EXPECT_EQ(f.line, about.line);
}
