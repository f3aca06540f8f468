/*
 * Checks how devices are discovered, polled until they fall silent or answer, classified by type
 * and asked for their firmware build, all against a fake capture line. A test queues replies, or
 * installs a handler that queues one when a request goes out, then runs the call and compares its
 * result with the requests sent, the pauses taken and the error lines written. The fake line is
 * global state, so a test that drives it through several cases resets it before each one. Replies,
 * errors and failure switches must be set up before the call that is to meet them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "support/fake_pcap.h"
#include "support/frames.h"

using frames::confirm_frame;
using frames::DEVICE;
using frames::device_address;
using frames::zero_padded;

namespace {

// The size of the buffer the upgrade copies a version text into.
constexpr int VERSION_BUFFER_SIZE = 128;

// A DEVICE_VERSION.CNF from `source` with a device type and version text.
std::vector<uint8_t> version_confirm(const uint8_t *source = DEVICE, uint8_t type = 2,
                                     const char *text = "MAC-QCA7420-1.1.0.4234",
                                     uint8_t status = 0) {
  // The frame is 128 bytes long and the text goes in without a terminator, so a text must leave
  // room before the end, and what follows it is whatever confirm_frame put there.
  std::vector<uint8_t> frame = confirm_frame(DEVICE_VERSION_CNF, status, source, 128);
  frame[VERSION_DEVICE_TYPE_OFFSET] = type;
  std::memcpy(frame.data() + VERSION_TEXT_OFFSET, text, std::strlen(text));
  return frame;
}

// Answers every request sent with `reply`, for the first `answers` requests.
void answer_requests(int answers, const std::vector<uint8_t> &reply) {
  // The handler runs after this function has returned, so it holds copies of both arguments. The
  // request being answered is already counted in `sent`: with 2 answers, requests 1 and 2 get the
  // reply and request 3 meets silence.
  fake_pcap::on_send = [answers, reply](const std::vector<uint8_t> &) {
    if (static_cast<int>(fake_pcap::sent.size()) <= answers) fake_pcap::queue_frame(reply);
  };
}

// Runs discover_devices with the fixture's own channel, frame buffer and fault, so a test only
// supplies the list and the queued frames.
class DiscoverDevices : public ExchangeTest {
 protected:
  // The capacity handed over is in bytes while the result counts addresses: a list of 60 bytes has
  // room for ten addresses of 6.
  int discover(std::vector<uint8_t> &list) {
    return discover_devices(&channel_, frame_.data(), list.data(), static_cast<int>(list.size()),
                            &failure_);
  }
  // True when every queued frame has been read.
  bool line_drained() { return channel_receive(&channel_, frame_.data(), FRAME_BUFFER_SIZE) == 0; }
};

// No answer is queued, so the listing is empty and only the request matters. It must be 64 bytes
// with zeros from byte 20 on, which holds only if the stale bytes in the buffer are overwritten
// before the send.
TEST_F(DiscoverDevices, BroadcastsOneVersionRequestToTheLocalManagementAddress) {
  std::vector<uint8_t> list(60);
  std::fill(frame_.begin(), frame_.end(), 0xEE);  // stale bytes of an earlier reply
  EXPECT_EQ(0, discover(list));
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x00, 0x00, 0x01,  // 0 destination: local management
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x00, 0xA0,                          // 15 MMTYPE 0xA000
                    0x00, 0xB0, 0x52,                    // 17 OUI
                },
                64),
            fake_pcap::sent[0]);
}

TEST_F(DiscoverDevices, ListsEachAddressOnceInTheOrderOfItsFirstAnswer) {
  std::vector<uint8_t> a = device_address(0x0A), b = device_address(0x0B);
  // Filled with ones, so that the zeros expected behind the two addresses can only come from the
  // call.
  std::vector<uint8_t> list(60, 0xFF);
  fake_pcap::queue_frame(version_confirm(a.data()));
  // A confirm of another kind from a third station: its sender must not be listed, and it must not
  // stop the listing before the answers behind it.
  fake_pcap::queue_frame(confirm_frame(DEVICE_ATTRIBUTES_CNF, 0, device_address(0x0C).data()));
  fake_pcap::queue_frame(version_confirm(b.data()));
  fake_pcap::queue_frame(version_confirm(a.data()));
  fake_pcap::queue_frame(version_confirm(b.data()));
  EXPECT_EQ(2, discover(list));
  std::vector<uint8_t> expected;
  for (const auto *address : {&a, &b})
    expected.insert(expected.end(), address->begin(), address->end());
  expected.resize(60, 0);  // the rest of the list cleared
  EXPECT_EQ(expected, list);
  EXPECT_TRUE(line_drained());
}

// An address takes 6 bytes and there are 5, so the count stays 0. The list is cleared all the
// same, and the answers are still taken off the line.
TEST_F(DiscoverDevices, AListShorterThanAnAddressStoresNothingButReadsEverything) {
  std::vector<uint8_t> list(5, 0xFF);
  fake_pcap::queue_frame(version_confirm());
  fake_pcap::queue_frame(version_confirm());
  EXPECT_EQ(0, discover(list));
  EXPECT_EQ(std::vector<uint8_t>(5, 0), list);
  EXPECT_TRUE(line_drained());
}

TEST_F(DiscoverDevices, KeepsAsManyAddressesAsTheListHolds) {
  // 256 different senders, one more than the 255 addresses (1530 bytes) the list can keep.
  for (int i = 0; i < 256; ++i) fake_pcap::queue_frame(version_confirm(device_address(i).data()));
  std::vector<uint8_t> list(DEVICE_LIST_SIZE + 6, 0xFF);  // a guard address after the list
  // Called directly because discover() would pass the whole vector as capacity, guard bytes
  // included, and the guard could then be overwritten rightfully.
  int count = discover_devices(&channel_, frame_.data(), list.data(), DEVICE_LIST_SIZE, &failure_);
  EXPECT_EQ(255, count);
  for (int i = 0; i < 255; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(device_address(i),
              std::vector<uint8_t>(list.begin() + i * 6, list.begin() + i * 6 + 6));
  }
  EXPECT_EQ(std::vector<uint8_t>(6, 0xFF), std::vector<uint8_t>(list.end() - 6, list.end()));
  EXPECT_TRUE(line_drained());  // the 256th answer was read and dropped
}

TEST_F(DiscoverDevices, AStationThatNeverFallsSilentDoesNotKeepItListening) {
  // Something arrives every 10 ms. An answer is listed whenever it comes;
  // the first other frame 50 ms or more after the last listed answer ends
  // the listing, and what follows it stays queued.
  std::vector<uint8_t> other = confirm_frame(DEVICE_ATTRIBUTES_CNF);
  fake_pcap::queue_frame(version_confirm(device_address(1).data()), 10);  // at 10
  // These arrive at 20, 30 and 40, at most 30 ms after the answer listed at 10, so the listing
  // goes on and the next answer is still taken.
  for (int i = 0; i < 3; ++i) fake_pcap::queue_frame(other, 10);
  fake_pcap::queue_frame(version_confirm(device_address(2).data()), 10);  // at 50
  // The answer at 50 started the 50 ms anew. The frames at 60 to 90 come too early to end the
  // listing; the one at 100 is exactly 50 ms after it and does.
  for (int i = 0; i < 5; ++i) fake_pcap::queue_frame(other, 10);          // the last at 100
  fake_pcap::queue_frame(version_confirm(device_address(3).data()), 10);
  std::vector<uint8_t> list(60);
  EXPECT_EQ(2, discover(list));
  EXPECT_EQ(device_address(2), std::vector<uint8_t>(list.begin() + 6, list.begin() + 12));
  // The next frame on the line must be the answer due at 110. Had the listing read one frame too
  // many, that answer would be gone and this read would bring nothing.
  ASSERT_LT(0, channel_receive(&channel_, frame_.data(), FRAME_BUFFER_SIZE));
  EXPECT_EQ(device_address(3), std::vector<uint8_t>(frame_.begin() + SOURCE_OFFSET,
                                                    frame_.begin() + SOURCE_OFFSET + 6));
}

TEST_F(DiscoverDevices, AnswersBeyondAFullListEndItAsOtherFramesDo) {
  // One answer every millisecond: the 255th is listed at 255 ms, the one at
  // 305 ms ends the listing.
  for (int i = 0; i < 400; ++i)
    fake_pcap::queue_frame(version_confirm(device_address(i).data()), 1);
  // Frame i comes at i + 1 ms, so the last address to fit is number 254, at 255 ms. Frame 304
  // comes at 305 ms, 50 ms later, and is read as the one that ends the listing. Frame 305 is then
  // the first left on the line.
  std::vector<uint8_t> list(DEVICE_LIST_SIZE);
  EXPECT_EQ(255, discover(list));
  ASSERT_LT(0, channel_receive(&channel_, frame_.data(), FRAME_BUFFER_SIZE));
  EXPECT_EQ(device_address(305), std::vector<uint8_t>(frame_.begin() + SOURCE_OFFSET,
                                                      frame_.begin() + SOURCE_OFFSET + 6));
}

// An address is a device's when the lowest bit of its first byte is clear and at least one bit of
// the six bytes is set. 0x01, 0x33 and 0xFF are odd and mark a group, while 0x02 and 0x80 are even
// and pass.
TEST(IsDeviceAddress, RefusesGroupAddressesAndZeros) {
  const struct {
    std::vector<uint8_t> address;
    bool device;
  } cases[] = {
      {{0x00, 0xB0, 0x52, 0x00, 0x00, 0x0A}, true},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, true},  // one bit is enough
      {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
      {{0x02, 0xB0, 0x52, 0x00, 0x00, 0x0A}, true},  // locally administered, still one station
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false},
      {{0x01, 0xB0, 0x52, 0x00, 0x00, 0x0A}, false},  // only the group bit differs
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.address));
    EXPECT_EQ(c.device, is_device_address(c.address.data()));
  }
}

TEST_F(DiscoverDevices, AnswersFromGroupOrZeroAddressesAreNeitherListedNorCounted) {
  std::vector<uint8_t> broadcast(6, 0xFF), zeros(6, 0), group = {0x01, 0xB0, 0x52, 0, 0, 0x0A};
  std::vector<uint8_t> a = device_address(0x0A), b = device_address(0x0B);
  // Room for two addresses: the stray answers must not take it.
  std::vector<uint8_t> list(12, 0xEE);
  for (const auto *source : {&broadcast, &a, &zeros, &group, &b, &broadcast})
    fake_pcap::queue_frame(version_confirm(source->data()));
  EXPECT_EQ(2, discover(list));
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  // The count alone would not show a stray in the list: broadcast and `a` would also make 2. Only
  // the contents prove that both places went to real stations.
  EXPECT_EQ(expected, list);
  EXPECT_TRUE(line_drained());
}

// A failed send looks to the caller like a line without devices: the result is 0 and no line is
// written, unlike the waits further down, which report it.
TEST_F(DiscoverDevices, AFailedSendFindsNothingAndSaysNothing) {
  fake_pcap::fail_send = true;
  fake_pcap::queue_frame(version_confirm());
  std::vector<uint8_t> list(60);
  std::string lines = error_lines([&] { EXPECT_EQ(0, discover(list)); });
  EXPECT_EQ("", lines);
  EXPECT_FALSE(line_drained());  // nothing was read
}

// The error does not turn the result into a failure: the address listed before it is kept and
// counted, and the only line written is the one about the capture.
TEST_F(DiscoverDevices, ACaptureErrorEndsTheListing) {
  fake_pcap::queue_frame(version_confirm());
  fake_pcap::queue_error();
  fake_pcap::queue_frame(version_confirm());
  std::vector<uint8_t> list(60);
  std::string lines = error_lines([&] { EXPECT_EQ(1, discover(list)); });
  EXPECT_EQ("plc-upgrade: Input/output error: pcap_next_ex\n", lines);
}

// Covers the waits that poll one peer: for silence after a reset, for the firmware's start, for an
// answer of either kind, and the single read of the version.
class WaitForDevice : public ExchangeTest {
 protected:
  // Not initialised here, so a test that checks which bytes were written or left alone fills it
  // with a known value first.
  char version_[VERSION_BUFFER_SIZE];
  // `sizeof version_` gives the 128 bytes of the buffer only while the member is an array; as a
  // pointer it would pass the pointer's size.
  int start() { return wait_for_start(&context_, version_, sizeof version_, &failure_); }
};

TEST_F(WaitForDevice, PollsThePeerWithVersionRequests) {
  // With no answer queued the wait would poll again, so one attempt keeps it to a single request.
  // The result does not matter here.
  context_.retry_count = 1;
  std::fill(frame_.begin(), frame_.end(), 0xEE);
  start();
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,  // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x00, 0xA0,                          // 15 MMTYPE 0xA000
                    0x00, 0xB0, 0x52,                    // 17 OUI
                },
                64),
            fake_pcap::sent[0]);
}

// Polls 1 and 2 are answered, so the device is still up; poll 3 meets silence, which is the
// success this wait looks for. The pauses lie between attempts, so three requests make two.
TEST_F(WaitForDevice, ResetEndsAtTheFirstReadThatBringsNothing) {
  answer_requests(2, version_confirm());
  std::string lines = error_lines([&] { EXPECT_EQ(0, wait_for_reset(&context_, &failure_)); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(3u, fake_pcap::sent.size());
  EXPECT_EQ((std::vector<uint32_t>{200, 200}), fake_pcap::sleeps);
}

TEST_F(WaitForDevice, FramesOfOtherKindsUntilTheTimeLimitAreNotSilence) {
  // Two unrelated frames 30 ms apart outlast the 50 ms limit of the first
  // attempt; only the second attempt meets a silent line.
  std::vector<uint8_t> other = confirm_frame(DEVICE_ATTRIBUTES_CNF);
  // The first frame comes at 30 ms, within the limit, and the second at 60 ms, past it. Attempt 1
  // has therefore heard something and must not count as a reset.
  fake_pcap::queue_frame(other, 30);
  fake_pcap::queue_frame(other, 30);
  EXPECT_EQ(0, wait_for_reset(&context_, &failure_));
  EXPECT_EQ(2u, fake_pcap::sent.size());
}

// The retry count is the total number of attempts, not the extra ones: 4 gives four requests with
// three pauses between them, and 0 gives up without sending anything.
TEST_F(WaitForDevice, EachWaitGivesUpAfterRetryCountAttemptsWithoutALine) {
  const struct {
    const char *wait;
    uint32_t retry_count;
    size_t sends;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {"reset", 0, 0, {}}, {"reset", 1, 1, {}}, {"reset", 4, 4, {200, 200, 200}},
      {"start", 0, 0, {}}, {"start", 1, 1, {}}, {"start", 4, 4, {200, 200, 200}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.wait) + " " + std::to_string(c.retry_count));
    // Drops the requests and pauses counted so far and also the reply handler, which would
    // otherwise go on answering the start cases that need a silent line.
    fake_pcap::reset();
    context_.retry_count = c.retry_count;
    bool reset = std::strcmp(c.wait, "reset") == 0;
    // The device keeps answering, so it never resets; it never answers a
    // start wait.
    if (reset) answer_requests(100, version_confirm());
    std::string lines =
        error_lines([&] { EXPECT_EQ(-1, reset ? wait_for_reset(&context_, &failure_) : start()); });
    EXPECT_EQ("", lines);
    EXPECT_EQ(c.sends, fake_pcap::sent.size());
    EXPECT_EQ(c.sleeps, fake_pcap::sleeps);
  }
}

TEST_F(WaitForDevice, StartTakesTheVersionTextAndDeviceType) {
  fake_pcap::on_send = [](const std::vector<uint8_t> &) {
    if (fake_pcap::sent.size() == 3)
      fake_pcap::queue_frame(version_confirm(DEVICE, 4, "MAC-AR7400-1.0.4234"));
  };
  // A filler other than zero, so that comparing all 128 bytes shows the space behind the text was
  // cleared by the call and not merely left alone.
  std::memset(version_, 0x7F, sizeof version_);
  EXPECT_EQ(0, start());
  EXPECT_EQ(3u, fake_pcap::sent.size());
  EXPECT_EQ((std::vector<uint32_t>{200, 200}), fake_pcap::sleeps);
  EXPECT_EQ(4, context_.device_type);
  char expected[VERSION_BUFFER_SIZE] = "MAC-AR7400-1.0.4234";  // zero-filled to the end
  EXPECT_EQ(0, std::memcmp(expected, version_, sizeof version_));
}

// Of ten characters only the first 8 are copied, and no terminator is added, neither inside the
// buffer nor behind it. A caller must therefore bound its reads by the buffer size and not treat
// the result as a C string.
TEST_F(WaitForDevice, AVersionTextAsLongAsTheBufferFillsItUnterminated) {
  fake_pcap::queue_frame(version_confirm(DEVICE, 2, "ABCDEFGHIJ"));
  char text[10];  // 8 for the copy, 2 guard bytes
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(0, wait_for_start(&context_, text, 8, &failure_));
  EXPECT_EQ(0, std::memcmp("ABCDEFGH##", text, sizeof text));
}

// Unlike the start wait, this one is satisfied by the boot loader. The reply also goes through
// classification, which turns its type 1 into 2 before the type is stored.
TEST_F(WaitForDevice, AnAnswerFromTheBootLoaderIsAnAnswer) {
  std::vector<uint8_t> boot_loader = version_confirm(DEVICE, 1, "BootLoader");
  fake_pcap::queue_frame(boot_loader);
  EXPECT_EQ(0, wait_for_answer(&context_, version_, sizeof version_, &failure_));
  EXPECT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(2, context_.device_type);  // classified
  EXPECT_STREQ("BootLoader", version_);
}

// The impossible type costs one error line and leaves the stored type at 0, but the device did
// answer, so the wait still succeeds.
TEST_F(WaitForDevice, ABootLoaderOfTypeFiveIsReportedAndStillAnswers) {
  fake_pcap::queue_frame(version_confirm(DEVICE, 5, "BootLoader"));
  std::string lines = error_lines(
      [&] { EXPECT_EQ(0, wait_for_answer(&context_, version_, sizeof version_, &failure_)); });
  EXPECT_EQ("plc-upgrade: Invalid argument: Can't happen: AR7420\n", lines);
  EXPECT_EQ(0, context_.device_type);
}

// Type 5 is chosen for the boot loader because classifying it writes an error line, as the test
// above shows. Empty output thus proves that these answers were passed over before classification.
TEST_F(WaitForDevice, StartKeepsPollingWhileTheBootLoaderAnswers) {
  // The boot loader answers the first two polls, the firmware the third.
  fake_pcap::on_send = [](const std::vector<uint8_t> &) {
    if (fake_pcap::sent.size() < 3)
      fake_pcap::queue_frame(version_confirm(DEVICE, 5, "BootLoader"));
    else
      fake_pcap::queue_frame(version_confirm(DEVICE, 4, "MAC-AR7400-1.0.4235"));
  };
  std::string lines = error_lines([&] { EXPECT_EQ(0, start()); });
  EXPECT_EQ("", lines);  // the boot loader's answers are not classified
  EXPECT_EQ(3u, fake_pcap::sent.size());
  EXPECT_EQ((std::vector<uint32_t>{200, 200}), fake_pcap::sleeps);
  EXPECT_EQ(4, context_.device_type);
  EXPECT_STREQ("MAC-AR7400-1.0.4235", version_);
}

// Answers that do not count use up attempts just as silence does. The filler must survive in the
// whole buffer: the boot loader's text is not copied out while waiting for a start.
TEST_F(WaitForDevice, ABootLoaderThatNeverHandsOverIsAStartThatNeverCame) {
  context_.retry_count = 4;
  answer_requests(100, version_confirm(DEVICE, 1, "BootLoader"));
  std::memset(version_, 0x7F, sizeof version_);
  std::string lines = error_lines([&] { EXPECT_EQ(-1, start()); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(4u, fake_pcap::sent.size());
  EXPECT_EQ(std::string(sizeof version_, 0x7F), std::string(version_, sizeof version_));
}

TEST_F(WaitForDevice, StartTellsTheBootLoaderByItsWholeText) {
  // A firmware whose text only begins with the word has started; a refusal
  // is a refusal whoever sends it.
  fake_pcap::queue_frame(version_confirm(DEVICE, 1, "BootLoader2"));
  // The comparison takes in the terminator, so the extra `2` makes this another text and the first
  // answer already ends the wait.
  EXPECT_EQ(0, start());
  EXPECT_STREQ("BootLoader2", version_);
  fake_pcap::reset();
  // With status 0 this same text would keep the wait polling without a word. The refusal has to be
  // acted on before the text is looked at.
  fake_pcap::queue_frame(version_confirm(DEVICE, 1, "BootLoader", 0x01));
  std::string lines = error_lines([&] { EXPECT_EQ(-1, start()); });
  EXPECT_EQ("nic1 00:B0:52:11:22:33 Failure (0x01): Device will not start\n", lines);
}

TEST_F(WaitForDevice, ReadingTheVersionMakesExactlyOneAttempt) {
  // A high count that must have no effect: the single attempt is this call's own rule and not
  // taken from the context.
  context_.retry_count = 300;
  fake_pcap::queue_frame(version_confirm(DEVICE, 4, "MAC-AR7400-1.0.4234"));
  EXPECT_EQ(0, read_device_version(&context_, version_, sizeof version_, &failure_));
  EXPECT_STREQ("MAC-AR7400-1.0.4234", version_);
  EXPECT_EQ(4, context_.device_type);
  EXPECT_EQ(1u, fake_pcap::sent.size());

  fake_pcap::reset();
  // Nothing is queued now, so the one attempt meets silence. That is a plain -1 with no line
  // written, and the caller is left to say what it means.
  std::string lines =
      error_lines([&] { EXPECT_EQ(-1, read_device_version(&context_, version_, 8, &failure_)); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(1u, fake_pcap::sent.size());
  EXPECT_TRUE(fake_pcap::sleeps.empty());
}

// Silence leads to another poll, but a refusal is a definite answer: it is reported with the
// adapter and peer, and no second request follows.
TEST_F(WaitForDevice, ARefusedVersionConfirmEndsTheStartWait) {
  fake_pcap::queue_frame(version_confirm(DEVICE, 2, "MAC", 0x01));
  std::string lines = error_lines([&] { EXPECT_EQ(-1, start()); });
  EXPECT_EQ("nic1 00:B0:52:11:22:33 Failure (0x01): Device will not start\n", lines);
  EXPECT_EQ(1u, fake_pcap::sent.size());
  EXPECT_TRUE(fake_pcap::sleeps.empty());
}

// For the reset wait, reading nothing means success, so a broken capture must not pass for
// silence. Either wait returns -1 at the first attempt; after a capture error the wait adds its
// own line to the one the capture read has written.
TEST_F(WaitForDevice, ASendOrCaptureFailureEndsEitherWait) {
  const struct {
    bool reset;
    bool fail_send;
    const char *lines;
  } cases[] = {
      {true, true, "plc-upgrade: Send timeout or network error\n"},
      {false, true, "plc-upgrade: Send timeout or network error\n"},
      {true, false,
       "plc-upgrade: Input/output error: pcap_next_ex\n"
       "plc-upgrade: Read timeout or network error\n"},
      {false, false,
       "plc-upgrade: Input/output error: pcap_next_ex\n"
       "plc-upgrade: Read timeout or network error\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    SCOPED_TRACE(c.reset ? "reset" : "start");
    fake_pcap::reset();
    fake_pcap::fail_send = c.fail_send;
    // Queued only when sending works, because a wait whose send fails ends before it reads.
    if (!c.fail_send) fake_pcap::queue_error();
    std::string lines = error_lines(
        [&] { EXPECT_EQ(-1, c.reset ? wait_for_reset(&context_, &failure_) : start()); });
    EXPECT_EQ(c.lines, lines);
    EXPECT_TRUE(fake_pcap::sleeps.empty());  // no further attempt
  }
}

// A clock that cannot be read is no silence and no refusal: nothing is
// written, and the fault goes back to the caller, whose run it ends.
TEST_F(WaitForDevice, AClockThatCannotBeReadIsReturnedAsAFault) {
  // The calls take different arguments, so each is wrapped to run without any. std::function is
  // needed because the lambdas capture the fixture. discover_devices returns a count, so its 0
  // looks like an empty line and only `failure_` tells the two apart.
  const struct {
    const char *name;
    std::function<int()> run;
    int result;
  } waits[] = {
      {"wait_for_reset", [this] { return wait_for_reset(&context_, &failure_); }, -1},
      {"wait_for_start", [this] { return start(); }, -1},
      {"read_device_version",
       [this] { return read_device_version(&context_, version_, 8, &failure_); }, -1},
      {"discover_devices",
       [this] {
         std::vector<uint8_t> list(60);
         return discover_devices(&channel_, frame_.data(), list.data(), 60, &failure_);
       },
       0},
  };
  for (const auto &wait : waits) {
    SCOPED_TRACE(wait.name);
    fake_pcap::reset();
    fake_pcap::fail_clock = true;
    // All four calls report through the same fault. Without clearing it, the one left by the
    // previous call would satisfy the checks below.
    failure_ = fault_ok();
    std::string lines = error_lines([&] { EXPECT_EQ(wait.result, wait.run()); });
    EXPECT_EQ("", lines);
    EXPECT_EQ(1, failure_.status);
    EXPECT_EQ("could not set timeout", failure_.line);
    EXPECT_EQ(1u, fake_pcap::sent.size());  // one request, no second attempt
    EXPECT_TRUE(fake_pcap::sleeps.empty());
  }
}

// Types 6, 7 and 255 become 0 whatever the text or chip id. A text of exactly `BootLoader` turns
// type 1 into 2, and turns type 3 into 4 when the chip id is 0x7400. In the remaining cases the
// type stays as it came.
TEST(ClassifyDevice, CorrectsOnlyTheTypeByteByItsRules) {
  const struct {
    uint8_t type;
    const char *text;
    uint32_t chip_id;
    uint8_t expected;
  } cases[] = {
      {7, "MAC-QCA7420-1.1", 0, 0},
      {6, "BootLoader", 0, 0},
      {255, "BootLoader", 0x7400, 0},
      {1, "BootLoader", 0, 2},
      {1, "BootLoader2", 0, 1},  // the terminator is part of the match
      {1, "bootloader", 0, 1},
      {1, "MAC-INT6000", 0, 1},
      {2, "BootLoader", 0, 2},
      {3, "BootLoader", 0x7400, 4},
      {3, "BootLoader", 0x6400, 3},
      {3, "BootLoader", 0x17400, 3},  // all four bytes of the chip id count
      {3, "MAC-AR7400", 0x7400, 3},   // only a boot loader is settled by chip id
      {4, "BootLoader", 0x6400, 4},
      {5, "MAC-AR7420", 0, 5},  // type 5 is only impossible for a boot loader
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.text << " " << c.chip_id);
    std::vector<uint8_t> frame = version_confirm(DEVICE, c.type, c.text);
    // classify_device is given no length, so it gets a buffer of the full frame size, as after a
    // receive, and not just the 128 bytes of the reply.
    frame.resize(FRAME_BUFFER_SIZE, 0);
    put_le32(frame.data(), VERSION_CHIP_ID_OFFSET, c.chip_id);
    // Copied after the chip id is in place, so that the two buffers may differ in the type byte
    // alone. Comparing them whole catches a write anywhere else.
    std::vector<uint8_t> expected = frame;
    expected[VERSION_DEVICE_TYPE_OFFSET] = c.expected;
    classify_device(frame.data());
    EXPECT_EQ(expected, frame);
  }
}

// Covers the two ways to ask for the build: read_firmware_build hands a failure back as a fault,
// while query_firmware_build writes it as a line and returns -1.
class ReadFirmwareBuild : public ExchangeTest {
 protected:
  // The build read_firmware_build gives, which must return no fault.
  uint32_t build_read() {
    // Starts from a value no test expects, so a call that succeeds without storing a build is
    // noticed.
    uint32_t build = 0xEEEEEEEE;
    fault f = read_firmware_build(&context_, &build);
    EXPECT_EQ(0, f.status) << f.line;
    return build;
  }
  static std::vector<uint8_t> attributes_confirm(uint32_t build, size_t length = 128,
                                                 uint8_t status = 0) {
    // Built at full length and cut only after the build is written, so a short `length` truncates
    // the field itself and put_le32 never writes past the end.
    std::vector<uint8_t> frame = confirm_frame(DEVICE_ATTRIBUTES_CNF, status, DEVICE, 128);
    put_le32(frame.data(), ATTRIBUTES_BUILD_OFFSET, build);
    frame.resize(length);
    return frame;
  }
};

// The request is 25 bytes, cookie included, and the rest up to 64 must be zeros, so stale 0xEE
// bytes in the buffer would show in the comparison.
TEST_F(ReadFirmwareBuild, AsksTheAttributesWithTheCookie) {
  std::fill(frame_.begin(), frame_.end(), 0xEE);
  fake_pcap::queue_frame(attributes_confirm(4235));
  EXPECT_EQ(4235u, build_read());
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,  // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x68, 0xA0,                          // 15 MMTYPE 0xA068
                    0x00, 0xB0, 0x52,                    // 17 OUI
                    0x55, 0x55, 0x55, 0x55,              // 20 cookie
                    0x00,                                // 24 zero
                },
                64),
            fake_pcap::sent[0]);
}

TEST_F(ReadFirmwareBuild, ReadsTheBuildFieldOfTheConfirm) {
  // The field starts at byte 77, low byte first, and bytes the frame lacks count as zero.
  // 0x04030201 is stored as 01 02 03 04; a frame of 79 bytes keeps 01 02, which reads as 0x0201,
  // and one of 77 bytes keeps none. The status byte has no say in the result.
  const struct {
    const char *name;
    std::vector<uint8_t> confirm;
    uint32_t build;
  } cases[] = {
      {"whole number", attributes_confirm(0x80001234), 0x80001234u},
      {"refused but read all the same", attributes_confirm(4234, 128, 0x02), 4234},
      {"77 bytes, field missing", attributes_confirm(4235, 77), 0},
      {"79 bytes, field cut", attributes_confirm(0x04030201, 79), 0x0201},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_pcap::reset();
    fake_pcap::queue_frame(confirm_frame(DEVICE_VERSION_CNF));  // skipped by the read
    fake_pcap::queue_frame(c.confirm);
    EXPECT_EQ(c.build, build_read());
  }
}

TEST_F(ReadFirmwareBuild, QueryingTellsAFailureAndEndsNothing) {
  uint32_t build = 77;
  fake_pcap::queue_frame(attributes_confirm(4100));
  EXPECT_EQ(0, query_firmware_build(&context_, &build, &failure_));
  EXPECT_EQ(4100u, build);

  // Set back because the successful query stored 4100. Both failing queries must leave the
  // caller's value as it was.
  build = 77;
  std::string lines = error_lines([&] {
    EXPECT_EQ(-1, query_firmware_build(&context_, &build, &failure_));
    // Switched on only now, so the first query fails on the silent line and the second on its
    // send, in the order of the lines expected below.
    fake_pcap::fail_send = true;
    EXPECT_EQ(-1, query_firmware_build(&context_, &build, &failure_));
  });
  EXPECT_EQ(
      "plc-upgrade: Read timeout or network error\n"
      "plc-upgrade: Send timeout or network error\n",
      lines);
  EXPECT_EQ(77u, build);
}

TEST_F(ReadFirmwareBuild, AFailedExchangeIsReturnedAsItsFault) {
  // Silence and a capture error give the same fault; only the line written by the capture read
  // tells them apart. The set-up lambdas capture nothing, which lets them be stored as plain
  // function pointers.
  const struct {
    const char *name;
    void (*fault)();
    const char *written;  // by the capture read, which the run goes on after
    const char *line;
  } cases[] = {
      {"silence", [] {}, "", "Read timeout or network error"},
      {"capture error", [] { fake_pcap::queue_error(); },
       "plc-upgrade: Input/output error: pcap_next_ex\n", "Read timeout or network error"},
      {"send", [] { fake_pcap::fail_send = true; }, "", "Send timeout or network error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_pcap::reset();
    c.fault();
    uint32_t build = 77;
    fault f;
    std::string lines = error_lines([&] { f = read_firmware_build(&context_, &build); });
    EXPECT_EQ(c.written, lines);
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(0, f.errnum);
    EXPECT_EQ(c.line, f.line);
    // Stops the case here if no adapter was recorded, since the address compared next has a
    // meaning only with that flag set.
    ASSERT_TRUE(f.has_adapter);
    EXPECT_EQ(0, std::memcmp(DEVICE, f.adapter, ADDRESS_LENGTH));
    EXPECT_EQ(77u, build);
  }
}

}  // namespace
