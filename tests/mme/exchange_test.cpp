/*
 * Drives plc_send and plc_read over a fake capture layer with its own clock. Sending takes the
 * bytes and length held in the context. Reading passes over other frames until the wanted confirm,
 * the 50 ms limit or an error ends it, and leaves its outcome in the return value, the context's
 * frame length and the buffer. Both use the same buffer, so a read overwrites the request that was
 * sent from it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "mme/mme.h"
#include "support/dump.h"
#include "support/fake_pcap.h"
#include "support/frames.h"
#include "support/tool_context.h"

namespace {

using frames::DEVICE;

// The fill goes in first and the headers are written over it, so frames of one type can still be
// told apart by their remaining bytes. The length must cover both headers, because the encoders
// write into the vector without growing it.
std::vector<uint8_t> frame_of(uint16_t mmtype, size_t length, uint8_t fill) {
  std::vector<uint8_t> frame(length, fill);
  encode_ethernet_header(frame.data(), HOST, DEVICE, 0x88E1);
  encode_mme_header(frame.data() + 14, 0, mmtype);
  return frame;
}

// A confirm of another type: what plc_read must pass over.
std::vector<uint8_t> unrelated_frame(uint8_t fill) { return frame_of(READ_MODULE_CNF, 60, fill); }
// At 120 bytes it is longer than the 60-byte unrelated frames, so a result of 120 tells which
// frame was taken.
std::vector<uint8_t> expected_confirm() { return frame_of(DEVICE_VERSION_CNF, 120, 0x42); }

// An open channel on the fake's one device and a frame buffer with a guard
// area behind it.
class FrameIoTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_pcap::reset();
    // The device list has to be in place before capture_interfaces is called, since the channel is
    // opened from the list which that call fills.
    fake_pcap::devices = {{"eth0", std::vector<uint8_t>(HOST, HOST + 6), false, true}};
    program_name = "plc-upgrade";
    channel_ = closed_channel(1);
    std::vector<capture_interface> interfaces;
    capture_interfaces(&interfaces);
    ASSERT_EQ(0, channel_open_listed(&channel_, HOMEPLUG_ETHERTYPE, interfaces).status);
    std::memcpy(channel_.peer, DEVICE, ADDRESS_LENGTH);
    // The context is given a pointer into this memory, so the vector must keep its size for the
    // rest of the test.
    memory_ = guarded_frame_buffer();
    context_ = run_context(&channel_, memory_.data());
  }
  void TearDown() override {
    channel_close(&channel_);
    // The name is heap memory that the fixture has to release itself, after the channel is closed.
    std::free(channel_.name);
  }

  // Leaves out the guard area, which guard_intact checks separately.
  std::vector<uint8_t> buffer() const {
    return std::vector<uint8_t>(memory_.begin(), memory_.begin() + FRAME_BUFFER_SIZE);
  }
  std::vector<uint8_t> buffer_start(size_t length) const {
    return std::vector<uint8_t>(memory_.begin(), memory_.begin() + static_cast<long>(length));
  }
  std::vector<uint8_t> zeros() const { return std::vector<uint8_t>(FRAME_BUFFER_SIZE, 0); }

  channel channel_;
  std::vector<uint8_t> memory_;
  plc_context context_;
  // Receives a failure that plc_read has not printed: an unreadable clock gives status 1 and a
  // line here, while a capture error, already written, leaves the status at 0.
  fault failure_;
};

}  // namespace

TEST_F(FrameIoTest, SendsTheContextsFrameAtItsLength) {
  begin_request(&context_, DEVICE_VERSION_REQ);
  // plc_send takes the length from the context, so it is set after the request is built and before
  // the send.
  context_.frame_length = 64;
  EXPECT_EQ(64, plc_send(&context_));
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(buffer_start(64), fake_pcap::sent[0]);

  fake_pcap::fail_send = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, plc_send(&context_));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // the caller reports it
}

TEST_F(FrameIoTest, ReadsTheConfirmAfterUnrelatedFrames) {
  fake_pcap::queue_frame(unrelated_frame(1), 5);
  fake_pcap::queue_frame(frame_of(DEVICE_VERSION_REQ, 60, 2), 5);  // the request type is no confirm
  fake_pcap::queue_frame(unrelated_frame(3), 5);
  // The four frames arrive 5 ms apart, the confirm at 20 ms, well inside the 50 ms limit.
  fake_pcap::queue_frame(expected_confirm(), 5);
  EXPECT_EQ(120, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ(120, context_.frame_length);
  EXPECT_EQ(expected_confirm(), buffer_start(120));
  EXPECT_EQ(std::vector<uint8_t>(FRAME_BUFFER_SIZE - 120, 0),
            std::vector<uint8_t>(memory_.begin() + 120, memory_.begin() + FRAME_BUFFER_SIZE));
}

TEST_F(FrameIoTest, TimesOutOnASilentLineWithAClearedBuffer) {
  // The 0xCC bytes and the length of 64 stand for an earlier exchange; a time-out must leave
  // neither behind, or a caller could take old data for an answer.
  std::fill(memory_.begin(), memory_.begin() + FRAME_BUFFER_SIZE, 0xCC);
  context_.frame_length = 64;
  uint64_t start = fake_pcap::now_ms();
  EXPECT_EQ(0, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ(0, context_.frame_length);
  EXPECT_EQ(zeros(), buffer());
  EXPECT_EQ(50u, fake_pcap::now_ms() - start);  // one read time limit
}

// Unrelated frames every 20 ms: the one at 60 ms is the first at or past the
// 50 ms limit, and plc_read stops there holding it.
TEST_F(FrameIoTest, StopsAtTheFirstUnrelatedFramePastTheTimeLimit) {
  // The frames are 61 to 65 bytes long with fills 1 to 5 and arrive at 20, 40, 60, 80 and 100 ms.
  // The third passes the limit, hence the length 63 and fill 3 below. The result is still 0, so
  // the frame length alone does not say that a confirm was read.
  for (uint8_t i = 1; i <= 5; ++i) fake_pcap::queue_frame(frame_of(READ_MODULE_CNF, 60 + i, i), 20);
  EXPECT_EQ(0, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ(63, context_.frame_length);
  EXPECT_EQ(frame_of(READ_MODULE_CNF, 63, 3), buffer_start(63));
  // The fourth frame is still waiting for the next read.
  EXPECT_EQ(64, channel_receive(&channel_, context_.frame, FRAME_BUFFER_SIZE));
}

TEST_F(FrameIoTest, MeasuresTheTimeLimitInWholeElapsedMilliseconds) {
  // The last two starts lie 10 ms before a full second. From 10.990000 s, 30 ms later is 11.020000
  // s: the microsecond part falls by 970000 while the seconds rise by one, and the difference must
  // still come out as 30.
  const struct {
    const char *what;
    time_value start;
    uint32_t delay_ms;  // arrival of the unrelated frame after the start
    int result;         // 0: time limit reached at it; 120: the confirm after it is read
  } cases[] = {
      {"49 ms: not yet", {10, 0}, 49, 120},
      {"50 ms: reached", {10, 0}, 50, 0},
      {"across a second boundary, 30 ms", {10, 990000}, 30, 120},
      {"across a second boundary, 50 ms", {10, 990000}, 50, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_pcap::now = c.start;
    fake_pcap::queue_frame(unrelated_frame(7), c.delay_ms);
    // Arrives at the same moment as the unrelated frame, so the result depends only on whether
    // that frame already reached the limit.
    fake_pcap::queue_frame(expected_confirm(), 0);
    EXPECT_EQ(c.result, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
    // When the limit was reached, the confirm is still queued and the next case would read it. In
    // the other cases this receive finds nothing, and the time it uses up does not matter because
    // each case sets the clock again.
    channel_receive(&channel_, context_.frame, FRAME_BUFFER_SIZE);  // drain what is left
  }
}

TEST_F(FrameIoTest, ReportsACaptureErrorAndClearsTheBuffer) {
  std::fill(memory_.begin(), memory_.begin() + FRAME_BUFFER_SIZE, 0xCC);
  fake_pcap::queue_error();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_));
  EXPECT_EQ("plc-upgrade: Input/output error: pcap_next_ex\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, failure_.status);  // written, and the run goes on
  // The frame length takes on the error result, so it must not be used as a size without a check.
  EXPECT_EQ(-1, context_.frame_length);
  EXPECT_EQ(zeros(), buffer());
}

TEST_F(FrameIoTest, GivesTheFaultOfAClockThatCannotBeRead) {
  // The fault is handed back and nothing is printed, unlike a capture error, which is written at
  // once.
  fake_pcap::fail_clock = true;
  std::string lines =
      error_lines([&] { EXPECT_EQ(-1, plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_)); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(1, failure_.status);
  EXPECT_EQ("could not set timeout", failure_.line);
  EXPECT_TRUE(fake_pcap::sent.empty());
}

TEST_F(FrameIoTest, CutsALongFrameToTheBuffer) {
  std::vector<uint8_t> jumbo(2000);
  // The values wrap at 256 and, 7 being odd, repeat only after 256 bytes, so a copy that starts at
  // the wrong byte would not compare equal.
  for (size_t i = 0; i < jumbo.size(); ++i) jumbo[i] = static_cast<uint8_t>(i * 7);
  fake_pcap::queue_frame(jumbo);
  // The frame has 2000 bytes, but the result is the number stored, not the length on the line.
  EXPECT_EQ(FRAME_BUFFER_SIZE, channel_receive(&channel_, context_.frame, FRAME_BUFFER_SIZE));
  EXPECT_EQ(std::vector<uint8_t>(jumbo.begin(), jumbo.begin() + FRAME_BUFFER_SIZE), buffer());
  EXPECT_TRUE(guard_intact(memory_));

  // A smaller buffer is cut at its own size.
  fake_pcap::queue_frame(jumbo);
  // Gives the bytes beyond the first 100 a known value. An overrun by one would store jumbo[100]
  // there, 700 modulo 256, which is 188.
  std::fill(memory_.begin(), memory_.end(), FRAME_GUARD_FILL);
  EXPECT_EQ(100, channel_receive(&channel_, context_.frame, 100));
  EXPECT_EQ(std::vector<uint8_t>(jumbo.begin(), jumbo.begin() + 100), buffer_start(100));
  EXPECT_EQ(FRAME_GUARD_FILL, memory_[100]);
}

TEST_F(FrameIoTest, DumpsEveryFrameSentAndReadWhenVerbose) {
  // Dumping is switched on in the channel's flags, not in the context's.
  channel_.flags = CHANNEL_VERBOSE;
  begin_request(&context_, DEVICE_VERSION_REQ);
  context_.frame_length = 64;
  // Copied now because the reads below replace the request in the shared buffer.
  std::vector<uint8_t> request = buffer_start(64);
  fake_pcap::queue_frame(unrelated_frame(9));
  fake_pcap::queue_frame(expected_confirm());
  testing::internal::CaptureStdout();
  plc_send(&context_);
  plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_);
  plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_);  // a time-out dumps nothing
  // The unrelated frame is dumped although plc_read passes over it, and the dumps follow the order
  // on the line.
  EXPECT_EQ(dump_of(request) + dump_of(unrelated_frame(9)) + dump_of(expected_confirm()),
            testing::internal::GetCapturedStdout());

  // The dump comes before the send, so a refused send is dumped too.
  fake_pcap::fail_send = true;
  // The time-out before this cleared the buffer, so the request is built again; it comes out byte
  // for byte the same, and the earlier copy serves for the comparison.
  begin_request(&context_, DEVICE_VERSION_REQ);
  context_.frame_length = 64;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, plc_send(&context_));
  EXPECT_EQ(dump_of(request), testing::internal::GetCapturedStdout());
}

// One send and one read as in the verbose test, but with the channel's flags left as the fixture
// set them.
TEST_F(FrameIoTest, DumpsNothingWhenNotVerbose) {
  fake_pcap::queue_frame(expected_confirm());
  begin_request(&context_, DEVICE_VERSION_REQ);
  context_.frame_length = 64;
  testing::internal::CaptureStdout();
  plc_send(&context_);
  plc_read(&context_, 0, DEVICE_VERSION_CNF, &failure_);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}
