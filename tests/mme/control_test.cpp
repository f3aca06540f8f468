/*
 * Runs the factory-defaults command and the two flash commands over a fake capture layer that has
 * its own clock, and checks the frame sent, the result and the exact error lines. A test queues
 * what the line will deliver, calls the command once, which both sends and reads, then looks at
 * what the fake recorded. The two groups follow opposite rules. Restoring the defaults returns 0
 * on silence and even after a refusal, and fails only when the send does, while a flash command
 * returns -1 unless its own confirm arrives with status 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "support/fake_pcap.h"
#include "support/frames.h"

using frames::confirm_frame;
using frames::device_address;
using frames::zero_padded;

namespace {

// The fixture supplies the context, channel and frame buffer; the calls here share them, so a test
// that needs known buffer content sets it first.
class RestoreFactoryDefaults : public ExchangeTest {};

TEST_F(RestoreFactoryDefaults, SendsTheBareRequestAndTakesSilenceAsDone) {
  // Leftover 0xEE bytes would show up in the padding from offset 20 to 63 if the command did not
  // clear the buffer while building its request.
  std::fill(frame_.begin(), frame_.end(), 0xEE);
  uint64_t start = fake_pcap::now_ms();
  std::string lines = error_lines([&] { EXPECT_EQ(0, restore_factory_defaults(&context_)); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(50u, fake_pcap::now_ms() - start);  // one read time limit
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,  // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x7C, 0xA0,                          // 15 MMTYPE 0xA07C
                    0x00, 0xB0, 0x52,                    // 17 OUI
                },
                64),
            fake_pcap::sent[0]);
}

TEST_F(RestoreFactoryDefaults, ReportsEachRefusalAndStillSucceeds) {
  // Every confirm until silence is read; an unrelated frame with a non-zero
  // byte at the status offset is no refusal, and neither is another
  // station's confirm.
  fake_pcap::queue_frame(confirm_frame(DEVICE_VERSION_CNF, 0x01));
  // Status 0 is an acceptance and prints nothing, so of the four queued frames the 0x30 confirm
  // from the peer is the one that yields a line.
  fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x00));
  // The type and the non-zero status match here and the source address alone differs. Without a
  // check of the sender, a line with code 0x01 would come before the one with 0x30.
  fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x01, device_address(7).data()));
  fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x30));
  std::string lines = error_lines([&] { EXPECT_EQ(0, restore_factory_defaults(&context_)); });
  EXPECT_EQ("nic1 00:B0:52:11:22:33 Failure (0x30): Device refused request\n", lines);
  EXPECT_EQ(0, channel_receive(&channel_, frame_.data(), FRAME_BUFFER_SIZE));  // all read
}

TEST_F(RestoreFactoryDefaults, ConfirmsThatNeverStopDoNotKeepItReading) {
  // A station repeating the confirm every 10 ms: the one that comes 50 ms
  // after the request is the last read, refusal reported, and the rest wait.
  for (int i = 0; i < 10; ++i)
    fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, i == 4 ? 0x01 : 0x00), 10);
  // The confirms come at 10, 20, 30, 40 and 50 ms. The fifth, index 4, carries the 0x01, so the
  // line proves that the frame which reaches the limit is still evaluated before the reading
  // stops.
  std::string lines = error_lines([&] { EXPECT_EQ(0, restore_factory_defaults(&context_)); });
  EXPECT_EQ("nic1 00:B0:52:11:22:33 Failure (0x01): Device refused request\n", lines);
  int left = 0;
  while (channel_receive(&channel_, frame_.data(), FRAME_BUFFER_SIZE) > 0) ++left;
  // Ten frames were queued and five were read, at 10 to 50 ms. The loop above ends when a receive
  // no longer returns a positive length.
  EXPECT_EQ(5, left);
}

TEST_F(RestoreFactoryDefaults, AFailedSendCarriesTheSystemsReason) {
  fake_pcap::fail_send = true;
  std::string lines = error_lines([&] {
    // Set inside the lambda, right before the call, so that starting the capture of error output
    // cannot change it. The expected line holds the text for ENOBUFS, so the command has to report
    // the value it finds after the failed send.
    errno = ENOBUFS;
    EXPECT_EQ(-1, restore_factory_defaults(&context_));
  });
  EXPECT_EQ("plc-upgrade: No buffer space available: Send timeout or network error\n", lines);
}

TEST_F(RestoreFactoryDefaults, ACaptureErrorEndsTheReadingQuietly) {
  fake_pcap::queue_error();
  // The capture error counts as the end of the confirms: its own line is written, nothing is added
  // to it, and the result stays 0 because the request did go out.
  std::string lines = error_lines([&] { EXPECT_EQ(0, restore_factory_defaults(&context_)); });
  EXPECT_EQ("plc-upgrade: Input/output error: pcap_next_ex\n", lines);
}

// The two flash commands, each with its request and confirm type.
struct flash_command {
  // Used to label a failing case in the trace.
  const char *name;
  // Binds the extra argument, a module or an action, so that both commands can be called with just
  // the context.
  std::function<int(plc_context *)> run;
  // The message type the command waits for; a confirm of another type does not complete it.
  uint16_t confirm;
};

// The order matters: the refusal test takes index 0 for FLASH_MODULE_CNF and index 1 for the keyed
// flash.
const flash_command flash_commands[] = {
    {"flash_module", [](plc_context *context) { return flash_module(context, PIB_MODULE); },
     FLASH_MODULE_CNF},
    {"keyed_flash", [](plc_context *context) { return keyed_flash(context, 3); }, KEYED_FLASH_CNF},
};

class FlashCommand : public ExchangeTest {};

TEST_F(FlashCommand, FlashModuleNamesTheModule) {
  std::fill(frame_.begin(), frame_.end(), 0xEE);
  // Queued before the call because the command sends and waits in one go; with nothing queued it
  // would run into the read time limit and return -1.
  fake_pcap::queue_frame(confirm_frame(FLASH_MODULE_CNF));
  EXPECT_EQ(0, flash_module(&context_, PIB_MODULE));
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,  // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x28, 0xA0,                          // 15 MMTYPE 0xA028
                    0x00, 0xB0, 0x52,                    // 17 OUI
                    0x02,                                // 20 module: the PIB
                },
                64),
            fake_pcap::sent[0]);
}

TEST_F(FlashCommand, KeyedFlashCarriesTheKeyAsItStands) {
  // As with the other requests, the fill makes a byte that was not written visible, here the
  // reserved byte at 21 and the padding after the key.
  std::fill(frame_.begin(), frame_.end(), 0xEE);
  const uint8_t key[KEY_LENGTH] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  // The key reaches the command through the context, not as an argument. Its 16 bytes go to
  // offsets 22 to 37 in the same order, and zeros fill 38 to 63.
  std::memcpy(context_.key, key, KEY_LENGTH);
  fake_pcap::queue_frame(confirm_frame(KEYED_FLASH_CNF));
  EXPECT_EQ(0, keyed_flash(&context_, 3));
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,              // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,              // 6 source: host
                    0x88, 0xE1,                                      // 12 EtherType
                    0x00,                                            // 14 MMV
                    0x80, 0xA0,                                      // 15 MMTYPE 0xA080
                    0x00, 0xB0, 0x52,                                // 17 OUI
                    0x03,                                            // 20 action
                    0x00,                                            // 21 reserved
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // 22 key
                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,  // 30 key, second half
                },
                64),
            fake_pcap::sent[0]);
  // The command must leave the key in the context as it was, neither cleared nor reordered.
  EXPECT_EQ(0, std::memcmp(key, context_.key, KEY_LENGTH));
}

TEST_F(FlashCommand, ARefusalIsReportedInTheDevicesWords) {
  const struct {
    uint16_t confirm;
    uint8_t status;
    const char *line;
  } cases[] = {
      {FLASH_MODULE_CNF, 0x44,
       "nic1 00:B0:52:11:22:33 Bad PIB Checksum (0x44): Device refused request\n"},
      {FLASH_MODULE_CNF, 0x01, "nic1 00:B0:52:11:22:33 Failure (0x01): Device refused request\n"},
      {KEYED_FLASH_CNF, 0x48,
       "nic1 00:B0:52:11:22:33 DAC Mismatch (0x48): Device refused request\n"},
  };
  // Two cases use one confirm type with different codes, which shows that the text follows the
  // status: 0x44 gives "Bad PIB Checksum" and 0x01 gives "Failure".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    fake_pcap::reset();
    // A frame of another kind before the confirm is skipped, whatever it holds.
    fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x10));
    fake_pcap::queue_frame(confirm_frame(c.confirm, c.status));
    // Picks the command that waits for this case's confirm; the other one would pass over the
    // frame and report a time-out instead of a refusal.
    const flash_command &command = flash_commands[c.confirm == FLASH_MODULE_CNF ? 0 : 1];
    std::string lines = error_lines([&] { EXPECT_EQ(-1, command.run(&context_)); });
    EXPECT_EQ(c.line, lines);
  }
}

TEST_F(FlashCommand, ANetworkFailureIsReported) {
  // Each fault is a lambda without captures, so it converts to a plain function pointer. A failed
  // send gives one line, because no read follows it. A capture error gives two: the one about the
  // capture, then the command's own.
  const struct {
    const char *name;
    void (*fault)();
    const char *lines;
  } faults[] = {
      {"send", [] { fake_pcap::fail_send = true; }, "plc-upgrade: Send timeout or network error\n"},
      {"silence", [] {}, "plc-upgrade: Read timeout or network error\n"},
      {"only another kind of confirm",
       [] { fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF)); },
       "plc-upgrade: Read timeout or network error\n"},
      {"capture error", [] { fake_pcap::queue_error(); },
       "plc-upgrade: Input/output error: pcap_next_ex\n"
       "plc-upgrade: Read timeout or network error\n"},
  };
  for (const flash_command &command : flash_commands) {
    for (const auto &f : faults) {
      SCOPED_TRACE(std::string(command.name) + ": " + f.name);
      // The reset has to come before the fault, or it could undo what the fault sets up. It also
      // keeps one round's failure out of the next of the eight rounds, two commands by four
      // faults.
      fake_pcap::reset();
      f.fault();
      std::string lines = error_lines([&] {
        errno = ENOBUFS;  // never shown: these lines carry no system reason
        EXPECT_EQ(-1, command.run(&context_));
      });
      EXPECT_EQ(f.lines, lines);
    }
  }
}

using FlashCommandDeathTest = FlashCommand;

TEST_F(FlashCommandDeathTest, BailingOutEndsTheRunAtTheFirstLine) {
  // Set once in the parent; the child process of each death test below starts with it.
  context_.flags = PLC_BAILOUT;
  for (const flash_command &command : flash_commands) {
    SCOPED_TRACE(command.name);
    fake_pcap::reset();
    // Nothing is queued, so the command times out. The pattern is anchored at both ends: the run
    // must end with this one line and without "Bailing Out!".
    EXPECT_EXIT(command.run(&context_), testing::ExitedWithCode(1),
                "^plc-upgrade: Read timeout or network error\n$");
    // The death test reads the frame in its child process, so the parent's queue still holds it
    // afterwards; the reset at the top of the next round takes care of that.
    fake_pcap::queue_frame(confirm_frame(command.confirm, 0x10));
    // The start is left open, so the status text before the message is not checked; the end is
    // anchored, so nothing may follow "Bailing Out!".
    EXPECT_EXIT(command.run(&context_), testing::ExitedWithCode(1),
                "Device refused request\nplc-upgrade: Bailing Out!\n$");
  }
  fake_pcap::reset();
  // Two refusals are queued, yet one line is expected: with the flag set, the first refusal ends
  // the run, although without it this command would read on and return 0. The parentheses in the
  // pattern are escaped because it is a regular expression.
  fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x01));
  fake_pcap::queue_frame(confirm_frame(FACTORY_DEFAULTS_CNF, 0x01));
  EXPECT_EXIT(restore_factory_defaults(&context_), testing::ExitedWithCode(1),
              "^nic1 00:B0:52:11:22:33 Failure \\(0x01\\): Device refused request\n"
              "plc-upgrade: Bailing Out!\n$");
}

}  // namespace
