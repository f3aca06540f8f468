/*
 * Checks the one line device_error writes about the confirm in the frame buffer: channel name,
 * device address, status text with its code, then the caller's message. A test first lays down a
 * blank confirm of some type, then plants a status byte, then calls the function and compares
 * standard error. That order is needed because laying down a confirm clears the whole buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "mme/mme.h"
#include "support/tool_context.h"

namespace {

// Goes into the frame as its source address and comes back in the expected lines as
// 00:B0:52:11:22:33.
const uint8_t DEVICE[6] = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x33};

// A confirm held in the frame buffer, reported on "nic1".
class DeviceErrorTest : public testing::Test {
 protected:
  // No interface is opened, since these tests neither send nor receive.
  void SetUp() override {
    program_name = "plc-upgrade";
    std::strcpy(name_, "nic1");
    channel_ = closed_channel(1);
    // The name points into the fixture's own array, so there is nothing to free.
    channel_.name = name_;
    frame_.assign(FRAME_BUFFER_SIZE, 0);
    // The context keeps a pointer to the vector's storage, so frame_ must not be resized after
    // this; hold_confirm refills it in place.
    context_ = run_context(&channel_, frame_.data());
  }

  // Zeroing everything first removes the status byte of the case before, which could sit at
  // another offset.
  void hold_confirm(uint16_t mmtype) {
    std::fill(frame_.begin(), frame_.end(), 0);
    encode_ethernet_header(frame_.data(), HOST, DEVICE, 0x88E1);
    // The message header starts behind the 14-byte Ethernet header.
    encode_mme_header(frame_.data() + 14, 0, mmtype);
  }

  char name_[8];
  channel channel_;
  std::vector<uint8_t> frame_;
  plc_context context_;
};

}  // namespace

TEST_F(DeviceErrorTest, WritesTheDevicesStatusTextAndTheMessage) {
  const struct {
    uint16_t mmtype;
    size_t offset;
    uint8_t status;
    const char *message;
    const char *line;
  } cases[] = {
      {FLASH_MODULE_CNF, 20, 0x44, "Device refused request",
       "nic1 00:B0:52:11:22:33 Bad PIB Checksum (0x44): Device refused request\n"},
      {WRITE_MODULE_CNF, 20, 0x00, "Data length error",  // status 0: no code
       "nic1 00:B0:52:11:22:33 Data length error\n"},
      {DEVICE_VERSION_CNF, 20, 0x0A, "Device will not start",  // no rows for the type
       "nic1 00:B0:52:11:22:33 Failure (0x0A): Device will not start\n"},
      {0xA0C5, 24, 0x07, "Device refused request",  // link messages keep it at 24
       "nic1 00:B0:52:11:22:33 Link Update in Progress, try again later (0x07): "
       "Device refused request\n"},
      {0xA0C5, 20, 0x07, "Device refused request",  // so byte 20 means nothing there
       "nic1 00:B0:52:11:22:33 Device refused request\n"},
      {KEYED_FLASH_CNF, 24, 0x10, "Device refused request",  // and byte 24 nothing here
       "nic1 00:B0:52:11:22:33 Device refused request\n"},
      {KEYED_FLASH_CNF, 20, 0xFE, "Device refused request",
       "nic1 00:B0:52:11:22:33 Failure (0xFE): Device refused request\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    hold_confirm(c.mmtype);
    // For type 0xA0C5 a 7 at byte 24 gives the text and "(0x07)". The same 7 at byte 20 leaves
    // byte 24 at zero, which means no code, so just the message is written.
    frame_[c.offset] = c.status;
    testing::internal::CaptureStderr();
    device_error(&context_, "%s", c.message);
    EXPECT_EQ(c.line, testing::internal::GetCapturedStderr());
  }
}

TEST_F(DeviceErrorTest, FormatsTheMessageAndLeavesOutAnEmptyOne) {
  hold_confirm(READ_MODULE_CNF);
  frame_[20] = 0x58;
  testing::internal::CaptureStderr();
  device_error(&context_, "chunk %d of %s", 3, "PIB");
  // A null format still gives a full line: the status part, its colon and space, an empty message
  // and the newline.
  device_error(&context_, nullptr);
  EXPECT_EQ(
      "nic1 00:B0:52:11:22:33 DAK Mismatch (0x58): chunk 3 of PIB\n"
      "nic1 00:B0:52:11:22:33 DAK Mismatch (0x58): \n",
      testing::internal::GetCapturedStderr());
}

TEST_F(DeviceErrorTest, WritesNothingWhenQuiet) {
  hold_confirm(FLASH_MODULE_CNF);
  // A status with a known text, so the empty output comes from the quiet flag and not from a lack
  // of something to report.
  frame_[20] = 0x44;
  context_.flags = PLC_QUIET;
  testing::internal::CaptureStderr();
  device_error(&context_, "Device refused request");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}
