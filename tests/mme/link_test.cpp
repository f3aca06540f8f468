// The exchanges over real links: plc_send and plc_read through the capture
// library and the kernel's filter on a veth pair in a private network, with a
// scripted peer on the far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "mme/mme.h"
#include "support/dump.h"
#include "support/netns.h"
#include "support/scripted_peer.h"
#include "support/tool_context.h"

namespace {

// A read time limit for tests whose subject is not the limit itself: on a
// busy machine a reply can take longer than 50 ms to be scheduled, and such
// a test must not then fail as if nothing had come.
constexpr int32_t PATIENT_TIMEOUT_MS = 1000;
const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> frame_to(const uint8_t *destination, const uint8_t *source, uint16_t ethertype,
                              uint16_t mmtype, size_t length, uint8_t fill) {
  std::vector<uint8_t> frame(length, fill);
  encode_ethernet_header(frame.data(), destination, source, ethertype);
  encode_mme_header(frame.data() + 14, 0, mmtype);
  return frame;
}

// The tool's namespace holds lo and plc0; plc0's far end dev0 is in a second
// namespace, where the scripted peer answers. The channel is open on nic1.
class LinkTest : public testing::Test {
 protected:
  void SetUp() override { open_link(0); }

  void open_link(int mtu) {
    std::string why;
    if (!netns::enter_private_network(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(netns::create_far_network(&far_, &why)) << why;
    ASSERT_TRUE(netns::create_link(far_, "plc0", "dev0", mtu, &why)) << why;
    ASSERT_TRUE(netns::interface_address("plc0", host_));
    program_name = "plc-upgrade";
    channel_ = closed_channel(1);
    std::vector<capture_interface> interfaces;
    capture_interfaces(&interfaces);
    ASSERT_EQ(0, channel_open_listed(&channel_, HOMEPLUG_ETHERTYPE, interfaces).status);
    memory_ = guarded_frame_buffer();
    context_ = run_context(&channel_, memory_.data());
  }

  void TearDown() override {
    peer_.stop();
    if (channel_.handle) channel_close(&channel_);
    std::free(channel_.name);
    netns::close_far_network(&far_);
  }

  void start_peer(peer_script script) {
    std::string why;
    ASSERT_TRUE(peer_.start("dev0", std::move(script), &why, &far_)) << why;
    std::memcpy(channel_.peer, peer_.address(), 6);
  }

  // DEVICE_VERSION.REQ to the peer, built and sent as every exchange does.
  std::vector<uint8_t> send_request() {
    begin_request(&context_, DEVICE_VERSION_REQ);
    context_.frame_length = SHORT_REQUEST_LENGTH;
    std::vector<uint8_t> request(memory_.begin(), memory_.begin() + SHORT_REQUEST_LENGTH);
    EXPECT_EQ(SHORT_REQUEST_LENGTH, plc_send(&context_));
    return request;
  }

  std::vector<uint8_t> from_peer(uint16_t mmtype, size_t length, uint8_t fill) const {
    return frame_to(host_, peer_.address(), HOMEPLUG_ETHERTYPE, mmtype, length, fill);
  }

  std::vector<uint8_t> buffer_start(size_t length) const {
    return std::vector<uint8_t>(memory_.begin(), memory_.begin() + static_cast<long>(length));
  }
  bool buffer_is_zero() const {
    return std::all_of(memory_.begin(), memory_.begin() + FRAME_BUFFER_SIZE,
                       [](uint8_t b) { return b == 0; });
  }

  netns::far_network far_;
  uint8_t host_[6] = {};
  scripted_peer peer_;
  channel channel_ = {};
  std::vector<uint8_t> memory_;
  plc_context context_ = {};
  fault failure_;
};

class JumboLinkTest : public LinkTest {
 protected:
  void SetUp() override { open_link(2000); }
};

}  // namespace

TEST_F(LinkTest, ReadsTheConfirmAfterUnrelatedFrames) {
  channel_.timeout_ms = PATIENT_TIMEOUT_MS;
  start_peer([this](const std::vector<uint8_t> &) {
    return std::vector<peer_reply>{{from_peer(READ_MODULE_CNF, 60, 1), 1},
                                   {from_peer(DEVICE_VERSION_REQ, 61, 2), 1},
                                   {from_peer(DEVICE_ATTRIBUTES_CNF, 62, 3), 1},
                                   {from_peer(DEVICE_VERSION_CNF, 120, 4), 1}};
  });
  std::vector<uint8_t> request = send_request();
  EXPECT_EQ(120, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ(120, context_.frame_length);
  EXPECT_EQ(from_peer(DEVICE_VERSION_CNF, 120, 4), buffer_start(120));
  // What went out on the wire is the request as built, 64 bytes.
  ASSERT_TRUE(peer_.wait_for_received(1, 1000));
  EXPECT_EQ(std::vector<std::vector<uint8_t>>{request}, peer_.received());
}

TEST_F(LinkTest, TimesOutOnASilentLine) {
  start_peer(nullptr);
  send_request();
  std::fill(memory_.begin(), memory_.begin() + FRAME_BUFFER_SIZE, 0xCC);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, context_.frame_length);
  EXPECT_TRUE(buffer_is_zero());
  // The read waited out the time limit rather than returning at once.
  EXPECT_GE(waited, std::chrono::milliseconds(CHANNEL_TIMEOUT_MS));
}

// Unrelated frames every 5 ms for about 1.5 s, well past a limit of 200 ms
// (longer than the usual 50 ms, so that a busy machine still delivers the
// first of them in time).
TEST_F(LinkTest, GivesUpOnAStreamOfUnrelatedFrames) {
  channel_.timeout_ms = 200;
  start_peer([this](const std::vector<uint8_t> &) {
    std::vector<peer_reply> stream;
    for (int i = 0; i < 300; ++i)
      stream.push_back({from_peer(READ_MODULE_CNF, 60 + static_cast<size_t>(i), 0x33), 5});
    return stream;
  });
  send_request();
  EXPECT_EQ(0, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  // It holds the last unrelated frame it read, whole: frame_length tells
  // the stream apart from silence.
  int length = context_.frame_length;
  ASSERT_GE(length, 60);
  ASSERT_LT(length, 360);
  EXPECT_EQ(from_peer(READ_MODULE_CNF, static_cast<size_t>(length), 0x33),
            buffer_start(static_cast<size_t>(length)));
}

TEST_F(LinkTest, DumpsEveryFrameSentAndReadWhenVerbose) {
  channel_.flags = CHANNEL_VERBOSE;
  start_peer([this](const std::vector<uint8_t> &) {
    return std::vector<peer_reply>{{from_peer(READ_MODULE_CNF, 60, 1), 0},
                                   {from_peer(DEVICE_VERSION_CNF, 80, 2), 0}};
  });
  testing::internal::CaptureStdout();
  std::vector<uint8_t> request = send_request();
  channel_.timeout_ms = PATIENT_TIMEOUT_MS;
  plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_);
  channel_.timeout_ms = CHANNEL_TIMEOUT_MS;
  plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_);  // the time-out dumps nothing
  EXPECT_EQ(dump_of(request) + dump_of(from_peer(READ_MODULE_CNF, 60, 1)) +
                dump_of(from_peer(DEVICE_VERSION_CNF, 80, 2)),
            testing::internal::GetCapturedStdout());
}

// Frames are delivered in the order they were sent, so each admitted frame
// shows that none of the refused frames sent before it got through; the last
// frame sent is an admitted one.
TEST_F(LinkTest, AdmitsOnlyTheEtherTypeToThisStationOrBroadcast) {
  start_peer(nullptr);
  const uint8_t stranger[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  uint8_t other_host[6];
  std::memcpy(other_host, host_, 6);
  other_host[5] ^= 0x01;
  uint8_t other_first[6];
  std::memcpy(other_first, host_, 6);
  other_first[0] ^= 0x02;
  const uint8_t ipv4_multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t ipv6_multicast[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  const uint8_t almost_broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  const uint8_t *peer = peer_.address();

  const struct {
    const char *what;
    std::vector<uint8_t> frame;
    bool admitted;
  } cases[] = {
      {"another unicast address", frame_to(other_host, peer, 0x88E1, 0xA001, 60, 1), false},
      {"another first byte", frame_to(other_first, peer, 0x88E1, 0xA001, 60, 2), false},
      {"IPv4 multicast", frame_to(ipv4_multicast, peer, 0x88E1, 0xA001, 60, 3), false},
      {"to this station", frame_to(host_, peer, 0x88E1, 0xA001, 61, 4), true},
      {"IPv6 multicast", frame_to(ipv6_multicast, peer, 0x88E1, 0xA001, 60, 5), false},
      {"all but one bit broadcast", frame_to(almost_broadcast, peer, 0x88E1, 0xA001, 60, 6), false},
      {"EtherType 0x88E2 to this station", frame_to(host_, peer, 0x88E2, 0xA001, 60, 7), false},
      {"EtherType 0xE188 to this station", frame_to(host_, peer, 0xE188, 0xA001, 60, 8), false},
      {"broadcast", frame_to(BROADCAST, peer, 0x88E1, 0xA001, 62, 9), true},
      {"EtherType 0x88E0 broadcast", frame_to(BROADCAST, peer, 0x88E0, 0xA001, 60, 10), false},
      {"to this station from a stranger", frame_to(host_, stranger, 0x88E1, 0xA001, 63, 11), true},
      {"broadcast from a stranger", frame_to(BROADCAST, stranger, 0x88E1, 0xA001, 64, 12), true},
      {"broadcast of another type", frame_to(BROADCAST, peer, 0x0801, 0xA001, 60, 13), false},
      {"to this station, last", frame_to(host_, peer, 0x88E1, 0xA001, 65, 14), true},
  };
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    ASSERT_TRUE(peer_.send(c.frame)) << c.what;
    if (c.admitted) expected.push_back(c.what);
  }
  channel_.timeout_ms = PATIENT_TIMEOUT_MS;
  std::vector<std::string> arrived;
  while (arrived.size() < expected.size()) {
    int length = channel_receive(&channel_, context_.frame, FRAME_BUFFER_SIZE);
    if (length <= 0) break;
    std::vector<uint8_t> frame = buffer_start(static_cast<size_t>(length));
    std::string what = "a frame no case sent";
    for (const auto &c : cases)
      if (c.frame == frame) what = c.what;
    arrived.push_back(what);
  }
  EXPECT_EQ(expected, arrived);
}

TEST_F(JumboLinkTest, CutsALongFrameToTheBuffer) {
  start_peer(nullptr);
  std::vector<uint8_t> jumbo = from_peer(DEVICE_VERSION_CNF, 1600, 0);
  for (size_t i = 20; i < jumbo.size(); ++i) jumbo[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(peer_.send(jumbo));
  channel_.timeout_ms = PATIENT_TIMEOUT_MS;
  EXPECT_EQ(FRAME_BUFFER_SIZE, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ(std::vector<uint8_t>(jumbo.begin(), jumbo.begin() + FRAME_BUFFER_SIZE),
            buffer_start(FRAME_BUFFER_SIZE));
  EXPECT_TRUE(guard_intact(memory_));
}
