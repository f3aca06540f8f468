// Frames as a device sends them and as the tool must send them, and a
// fixture holding the channel, frame buffer and context of one exchange.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "fake_pcap.h"
#include "mme/mme.h"
#include "tool_context.h"

namespace frames {

constexpr uint8_t DEVICE[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x33};
constexpr const char DEVICE_TEXT[] = "00:B0:52:11:22:33";

// The bytes given, then zeros up to `length`: a golden request is written
// field by field and the rest of it must be zero.
inline std::vector<uint8_t> zero_padded(std::initializer_list<uint8_t> bytes, size_t length) {
  std::vector<uint8_t> frame(bytes);
  frame.resize(length, 0);
  return frame;
}

// A confirm of `mmtype` from `source` to HOST, `length` bytes long, all zero
// but for the headers and the status byte at offset 20.
inline std::vector<uint8_t> confirm_frame(uint16_t mmtype, uint8_t status = 0,
                                          const uint8_t *source = DEVICE, size_t length = 60) {
  std::vector<uint8_t> frame(length < 21 ? 21 : length, 0);
  encode_ethernet_header(frame.data(), HOST, source, 0x88E1);
  encode_mme_header(frame.data() + ETHERNET_HEADER_LENGTH, MME_VERSION, mmtype);
  frame[STATUS_OFFSET] = status;
  frame.resize(length);
  return frame;
}

// A device's address that differs from DEVICE in its last two bytes.
inline std::vector<uint8_t> device_address(uint16_t number) {
  return {0x00, 0xB0, 0x52, 0x00, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

}  // namespace frames

// One station talking to one device on "nic1" through the fake capture
// library; every test starts from a cleared channel, buffer and clock.
class ExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_pcap::reset();
    program_name = "plc-upgrade";
    channel_ = closed_channel(1);
    std::strcpy(name_, "nic1");
    channel_.name = name_;
    std::memcpy(channel_.peer, frames::DEVICE, ADDRESS_LENGTH);
    std::memcpy(channel_.host, HOST, ADDRESS_LENGTH);
    frame_.assign(FRAME_BUFFER_SIZE, 0);
    context_ = run_context(&channel_, frame_.data());
    context_.retry_count = 3;
  }
  void TearDown() override { fake_pcap::on_send = nullptr; }

  char name_[8];
  channel channel_;
  std::vector<uint8_t> frame_;
  plc_context context_;
  fault failure_;  // what an exchange returned as a fault
};
