#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mme/mme.h"
#include "support/tool_context.h"

namespace {

const uint8_t DEVICE[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A well-formed confirm of `mmtype` from a device to the host.
std::vector<uint8_t> confirm_frame(uint16_t mmtype) {
  // clang-format off
  std::vector<uint8_t> frame = {
      0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 0: destination, the host
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55,  // 6: source, the device
      0x88, 0xE1,                          // 12: EtherType
      0x00,                                // 14: MMV
      static_cast<uint8_t>(mmtype), static_cast<uint8_t>(mmtype >> 8),  // 15: MMTYPE
      0x00, 0xB0, 0x52,                    // 17: OUI
  };
  // clang-format on
  frame.resize(60);
  return frame;
}

}  // namespace

TEST(BeginRequest, ClearsTheWholeBufferAndWritesBothHeaders) {
  std::vector<uint8_t> buffer(FRAME_BUFFER_SIZE, 0xCC);  // stale bytes of a long reply
  channel link = {};
  std::memcpy(link.peer, DEVICE, 6);
  std::memcpy(link.host, HOST, 6);
  plc_context context = {};
  context.channel = &link;
  context.frame = buffer.data();

  EXPECT_EQ(PAYLOAD_OFFSET, begin_request(&context, DEVICE_VERSION_REQ));

  const uint8_t expected[20] = {
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55,  // 0: destination, the peer
      0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6: source, the host
      0x88, 0xE1,                          // 12: EtherType, network order
      0x00,                                // 14: MMV
      0x00, 0xA0,                          // 15: MMTYPE 0xA000, little-endian
      0x00, 0xB0, 0x52,                    // 17: OUI
  };
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + 20),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + 20));
  EXPECT_EQ(std::vector<uint8_t>(FRAME_BUFFER_SIZE - 20, 0),
            std::vector<uint8_t>(buffer.begin() + 20, buffer.end()));
}

TEST(EncodeHeaders, WriteOnlyTheirOwnBytes) {
  std::vector<uint8_t> frame(32, 0x77);
  EXPECT_EQ(14, encode_ethernet_header(frame.data(), LOCAL_MANAGEMENT_ADDRESS, HOST, 0x88E1));
  EXPECT_EQ(6, encode_mme_header(frame.data() + 14, 0x00, KEYED_FLASH_REQ));
  const uint8_t expected[21] = {
      0x00, 0xB0, 0x52, 0x00, 0x00, 0x01,  // 0: local management address
      0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6: host
      0x88, 0xE1,                          // 12
      0x00, 0x80, 0xA0,                    // 14: MMV, MMTYPE 0xA080
      0x00, 0xB0, 0x52,                    // 17: OUI
      0x77,                                // 20: untouched
  };
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + 21),
            std::vector<uint8_t>(frame.begin(), frame.begin() + 21));
}

TEST(MatchConfirm, AcceptsTheExpectedConfirmFromAnyStation) {
  std::vector<uint8_t> frame = confirm_frame(DEVICE_VERSION_CNF);
  EXPECT_EQ(0, match_confirm(frame.data(), 0, DEVICE_VERSION_CNF));
  frame[6] = 0x02;  // another sender
  frame[0] = 0xFF;  // and another destination: neither is examined
  EXPECT_EQ(0, match_confirm(frame.data(), 0, DEVICE_VERSION_CNF));
}

// clang-format off
TEST(MatchConfirm, RefusesEachWrongHeaderField) {
  const struct {
    const char *what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"EtherType high byte", 12, 0x89},
      {"EtherType low byte", 13, 0xE2},
      {"version 1", 14, 0x01},
      {"MMTYPE of another confirm", 15, 0x21},
      {"MMTYPE high byte", 16, 0xA1},
      {"OUI byte 0", 17, 0x01},
      {"OUI byte 1", 18, 0xB1},
      {"OUI byte 2", 19, 0x53},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> frame = confirm_frame(DEVICE_VERSION_CNF);
    frame[c.offset] = c.value;
    EXPECT_EQ(-1, match_confirm(frame.data(), 0, DEVICE_VERSION_CNF));
  }
}

TEST(MatchConfirm, ReadsTheTypeLittleEndianAndTheEtherTypeBigEndian) {
  std::vector<uint8_t> frame = confirm_frame(DEVICE_VERSION_CNF);
  frame[15] = 0xA0;  // A0 01: 0xA001 only when read big-endian
  frame[16] = 0x01;
  EXPECT_EQ(-1, match_confirm(frame.data(), 0, DEVICE_VERSION_CNF));

  frame = confirm_frame(DEVICE_VERSION_CNF);
  frame[12] = 0xE1;  // E1 88: 0x88E1 only when read little-endian
  frame[13] = 0x88;
  EXPECT_EQ(-1, match_confirm(frame.data(), 0, DEVICE_VERSION_CNF));
}

TEST(MatchConfirm, ComparesTheVersionAsked) {
  std::vector<uint8_t> frame = confirm_frame(READ_MODULE_CNF);
  frame[14] = 0x01;
  EXPECT_EQ(0, match_confirm(frame.data(), 1, READ_MODULE_CNF));
  EXPECT_EQ(-1, match_confirm(frame.data(), 0, READ_MODULE_CNF));
  EXPECT_EQ(-1, match_confirm(frame.data(), 1, READ_MODULE_REQ));  // the request is no confirm
}
