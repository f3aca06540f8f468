/*
 * Checks progress reporting at three levels: the text built for one device or for several
 * adapters, the status line rewritten in place on the error stream, and the four-byte records that
 * worker processes send to their parent through a pipe. The text tests call the formatting
 * functions directly. The status line tests switch progress on around each test and compare
 * captured output, control sequences included. The record tests go from encoding and decoding
 * alone to forked writers sharing one pipe, then to a pipe with no reader.
 */
#include "console/progress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "support/tool_context.h"

namespace {

const uint8_t PEER[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x33};

std::string download_text(uint8_t module, uint32_t done, uint32_t total) {
  char text[160];
  // The returned length equals the string's size here only because 160 bytes hold the whole text;
  // when the text is cut, the two differ.
  int length = progress_download_text(text, sizeof text, "nic2", PEER, module, done, total);
  EXPECT_EQ(static_cast<int>(std::string(text).size()), length);
  return text;
}

std::string wait_text(uint32_t waited_ms) {
  char text[160];
  int length = progress_wait_text(text, sizeof text, "nic2", PEER, waited_ms);
  EXPECT_EQ(static_cast<int>(std::string(text).size()), length);
  return text;
}

// Percent rounds down and KiB round up: 10486 of 1048576 bytes is just over 1%, shown as 1%, while
// 10486 / 1024 = 10.24 shows as 11. So 100% appears only when the download is complete.
TEST(ProgressDownloadText, ShowsTheWholePercentAndKibibytesBegun) {
  const struct {
    uint8_t module;
    uint32_t done, total;
    const char *text;
  } cases[] = {
      {1, 0, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 0% (0/1024 KiB)"},
      // A chunk begun counts as a KiB; a percent only when whole.
      {1, 1024, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 0% (1/1024 KiB)"},
      {1, 10486, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 1% (11/1024 KiB)"},
      {1, 1047552, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 99% (1023/1024 KiB)"},
      {1, 1048576, 1048576, "nic2 00:B0:52:11:22:33 downloading firmware: 100% (1024/1024 KiB)"},
      // Module 2 is a PIB, whatever its length.
      {2, 1024, 12000, "nic2 00:B0:52:11:22:33 downloading PIB: 8% (1/12 KiB)"},
      {2, 12000, 12000, "nic2 00:B0:52:11:22:33 downloading PIB: 100% (12/12 KiB)"},
      // Nothing to download is done.
      {2, 0, 0, "nic2 00:B0:52:11:22:33 downloading PIB: 100% (0/0 KiB)"},
      // Done times 100 does not fit in 32 bits here.
      {1, 3000000000u, 4000000000u,
       "nic2 00:B0:52:11:22:33 downloading firmware: 75% "
       "(2929688/3906250 KiB)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, download_text(c.module, c.done, c.total));
  }
}

TEST(ProgressWaitText, ShowsTheWholeSecondsWaited) {
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 0 s", wait_text(0));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 0 s", wait_text(999));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 1 s", wait_text(1000));
  EXPECT_EQ("nic2 00:B0:52:11:22:33 waiting for the device: 75 s", wait_text(75250));
}

// The return value follows snprintf: it is the length the full text would have, 50 or 60 here,
// while the 12-byte buffer receives 11 characters and a terminator.
TEST(ProgressText, IsCutToTheBufferAndGivesTheFullLength) {
  char text[12];
  EXPECT_EQ(50, progress_wait_text(text, sizeof text, "nic2", PEER, 3000));
  EXPECT_EQ("nic2 00:B0:", std::string(text));
  EXPECT_EQ(60, progress_download_text(text, sizeof text, "nic2", PEER, 1, 0, 1048576));
  EXPECT_EQ("nic2 00:B0:", std::string(text));
}

// The status line as the tool shows it on a terminal, for a device on nic2.
class StatusLine : public testing::Test {
 protected:
  void SetUp() override {
    link_ = closed_channel(2);
    // The channel keeps a pointer to this array, so the name has to live as long as the fixture.
    link_.name = name_;
    std::copy(PEER, PEER + ADDRESS_LENGTH, link_.peer);
    context_ = run_context(&link_, frame_);
    progress_enable(true);
  }
  // The switch takes no context and so outlives the fixture; turning it off keeps later tests free
  // of status output.
  void TearDown() override { progress_enable(false); }

  char name_[8] = "nic2";
  uint8_t frame_[FRAME_BUFFER_SIZE] = {};
  channel link_;
  plc_context context_;
};

// Of 204800 bytes, 1024 is 0.5% and 3072 is 1.5%, so both repeat the percentage already shown. The
// KiB count alone does not cause a rewrite, which is why 3 KiB never appears.
TEST_F(StatusLine, RewritesADownloadOnlyWhenThePercentChanges) {
  std::string written = error_lines([&] {
    progress_download(&context_, 1, 0, 204800);
    progress_download(&context_, 1, 1024, 204800);  // still 0%
    progress_download(&context_, 1, 2048, 204800);  // 1%
    progress_download(&context_, 1, 3072, 204800);  // still 1%
  });
  // The carriage return goes back to the first column, the new text overwrites the old, and the
  // escape sequence clears what a longer earlier text would leave behind. No newline is written,
  // so the line stays in place.
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 downloading firmware: 0% (0/200 KiB)\033[K"
      "\rnic2 00:B0:52:11:22:33 downloading firmware: 1% (2/200 KiB)\033[K",
      written);
}

TEST_F(StatusLine, RewritesAWaitOnlyWhenTheSecondChanges) {
  std::string written = error_lines([&] {
    progress_wait(&context_, 0);
    progress_wait(&context_, 250);
    progress_wait(&context_, 999);
    progress_wait(&context_, 1000);
    progress_wait(&context_, 1250);
  });
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 waiting for the device: 0 s\033[K"
      "\rnic2 00:B0:52:11:22:33 waiting for the device: 1 s\033[K",
      written);
}

// Erasing must also forget the last value shown. The second download call repeats 0%, which would
// otherwise count as unchanged and leave the line missing after an error message.
TEST_F(StatusLine, IsErasedOnceBeforeALineAndShownAgainAfterIt) {
  std::string written = error_lines([&] {
    progress_download(&context_, 2, 0, 12000);
    before_error_line();
    before_error_line();  // nothing showing: nothing to erase
    progress_download(&context_, 2, 0, 12000);
    progress_erase();
    progress_erase();
  });
  EXPECT_EQ(
      "\rnic2 00:B0:52:11:22:33 downloading PIB: 0% (0/12 KiB)\033[K\r\033[K"
      "\rnic2 00:B0:52:11:22:33 downloading PIB: 0% (0/12 KiB)\033[K\r\033[K",
      written);
}

TEST_F(StatusLine, WritesNothingWhileOff) {
  // Undoes what SetUp switched on, so the calls below run with a valid context and are silent only
  // because progress is off.
  progress_enable(false);
  std::string written = error_lines([&] {
    progress_download(&context_, 1, 0, 1048576);
    progress_wait(&context_, 1000);
    progress_erase();
    before_error_line();
  });
  EXPECT_EQ("", written);
}

}  // namespace

namespace {

constexpr adapter_state busy = {ADAPTER_BUSY, 0};
constexpr adapter_state waiting = {ADAPTER_WAITING, 0};
constexpr adapter_state downloading(uint8_t percent) { return {ADAPTER_DOWNLOADING, percent}; }

// A width of 0 sets no column limit, leaving the buffer size as the only bound.
std::string work_text(const std::vector<adapter_state> &states, int width = 0, int size = 160) {
  // One byte more than the size passed on, to act as a guard that shows any write past the end.
  std::vector<char> text(static_cast<size_t>(size) + 1, '#');
  int length =
      progress_work_text(text.data(), size, width, states.data(), static_cast<int>(states.size()));
  EXPECT_EQ('#', text[static_cast<size_t>(size)]);  // nothing past the buffer
  // Unlike the single-device texts, this length is that of the text actually written, even after
  // shortening or cutting.
  EXPECT_EQ(static_cast<int>(std::string(text.data()).size()), length);
  return text.data();
}

}  // namespace

// A busy adapter counts in the total but gets no group of its own, so two busy and one waiting
// read as 3 at work with 1 waiting. Groups with no members are left out.
TEST(ProgressWorkText, CountsTheAdaptersAtWorkByWhatTheyDo) {
  const struct {
    std::vector<adapter_state> states;
    const char *text;
  } cases[] = {
      {{downloading(37)}, "1 at work: 1 downloading (37%)"},
      {{waiting}, "1 at work: 1 waiting for restart"},
      {{busy}, "1 at work"},
      {{downloading(37), downloading(81)}, "2 at work: 2 downloading (37%, 81%)"},
      {{waiting, waiting, waiting}, "3 at work: 3 waiting for restart"},
      // The percentages in the adapters' order, whatever comes between.
      {{waiting, downloading(81), waiting, downloading(37)},
       "4 at work: 2 downloading (81%, 37%), 2 waiting for restart"},
      {{busy, downloading(0), waiting, downloading(100)},
       "4 at work: 2 downloading (0%, 100%), 1 waiting for restart"},
      {{busy, busy, waiting}, "3 at work: 1 waiting for restart"},
      {{}, "0 at work"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, work_text(c.states));
  }
}

// Shortening goes in steps: the full list takes 62 columns, one percentage with an ellipsis 58,
// and counts alone 47; below that the text is simply cut. Keeping two percentages with an ellipsis
// would take 63, more than the full list, so that form never helps here. A buffer of 59 bytes acts
// like a width of 58, since the terminator takes one.
TEST(ProgressWorkText, GivesUpPercentagesBeforeCountsToFitTheWidth) {
  const std::vector<adapter_state> four = {downloading(37), downloading(81), downloading(5),
                                           waiting};
  const std::string whole = "4 at work: 3 downloading (37%, 81%, 5%), 1 waiting for restart";
  const struct {
    int width, size;
    const char *text;
  } cases[] = {
      {0, 160, "4 at work: 3 downloading (37%, 81%, 5%), 1 waiting for restart"},
      {62, 160, "4 at work: 3 downloading (37%, 81%, 5%), 1 waiting for restart"},
      // A shortened list is no shorter than the whole with one more
      // percentage: from 61 columns it keeps one.
      {61, 160, "4 at work: 3 downloading (37%, ...), 1 waiting for restart"},
      {58, 160, "4 at work: 3 downloading (37%, ...), 1 waiting for restart"},
      {57, 160, "4 at work: 3 downloading, 1 waiting for restart"},
      {47, 160, "4 at work: 3 downloading, 1 waiting for restart"},
      {46, 160, "4 at work: 3 downloading, 1 waiting for restar"},  // cut at last
      {9, 160, "4 at work"},
      {3, 160, "4 a"},
      // The buffer bounds it as a width does, with room for the terminator.
      {0, 59, "4 at work: 3 downloading (37%, ...), 1 waiting for restart"},
      {0, 58, "4 at work: 3 downloading, 1 waiting for restart"},
      {80, 49, "4 at work: 3 downloading, 1 waiting for restart"},
      {0, 1, ""},
  };
  ASSERT_EQ(62u, whole.size());
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " columns, " + std::to_string(c.size) + " bytes");
    EXPECT_EQ(c.text, work_text(four, c.width, c.size));
  }
}

// The text before the list takes 28 columns, each "100%, " takes 6 and the closing "...)" takes 4,
// so eight percentages give 28 + 48 + 4 = 80 exactly. A ninth would need 86.
TEST(ProgressWorkText, SixtyFourDownloadsFitAnEightyColumnTerminal) {
  std::vector<adapter_state> states(64, downloading(100));
  std::string text = work_text(states, 80, 1024);
  EXPECT_EQ("64 at work: 64 downloading (100%, 100%, 100%, 100%, 100%, 100%, 100%, 100%, ...)",
            text);
  EXPECT_LE(text.size(), 80u);
}

TEST(WorkerReport, ComesBackAsItWentThroughItsFourBytes) {
  const worker_report reports[] = {
      {0, {ADAPTER_BUSY, 0}},
      {1, {ADAPTER_DOWNLOADING, 37}},
      {63, {ADAPTER_WAITING, 0}},
      {0x1234, {ADAPTER_DOWNLOADING, 100}},
  };
  for (const worker_report &report : reports) {
    SCOPED_TRACE(report.worker);
    uint8_t bytes[WORKER_REPORT_SIZE];
    encode_worker_report(&report, bytes);
    worker_report back = {};
    ASSERT_EQ(0, decode_worker_report(bytes, &back));
    EXPECT_EQ(report.worker, back.worker);
    EXPECT_EQ(report.state.activity, back.state.activity);
    EXPECT_EQ(report.state.percent, back.state.percent);
  }
  // Pins the byte order, which a round trip alone cannot: the worker number goes low byte first,
  // 0x1234 as 34 12, followed by the activity and the percentage.
  const worker_report example = {0x1234, {ADAPTER_DOWNLOADING, 81}};
  uint8_t bytes[WORKER_REPORT_SIZE];
  encode_worker_report(&example, bytes);
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0x01, 81}), std::vector<uint8_t>(bytes, bytes + 4));
}

TEST(WorkerReport, RefusesAnUnknownActivityOrAPercentAbove100) {
  const struct {
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {{7, 0, 2, 0}, 0},   {{7, 0, 3, 0}, -1},   {{7, 0, 0xFF, 0}, -1},
      {{7, 0, 1, 100}, 0}, {{7, 0, 1, 101}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Starts from a worker number absent from the table, so a refused record that still wrote to
    // the report would be noticed.
    worker_report report = {99, {ADAPTER_BUSY, 5}};
    EXPECT_EQ(c.result, decode_worker_report(c.bytes.data(), &report));
    if (c.result != 0) {
      EXPECT_EQ(99, report.worker);  // unchanged
    }
  }
}

// Workers sharing one pipe to their parent: whatever the interleaving, the
// parent reads whole records, every one of them, each worker's in its order.
TEST(WorkerReport, RecordsOfManyWorkersArriveWholeThroughOnePipe) {
  constexpr int WORKERS = 8, REPORTS = 500;
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  std::vector<pid_t> children;
  for (uint16_t n = 0; n < WORKERS; ++n) {
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child != 0) {
      children.push_back(child);
      continue;
    }
    // The child only writes. Its percentage, i % 101, doubles as a sequence number that the parent
    // can check.
    close(ends[0]);
    for (int i = 0; i < REPORTS; ++i) {
      worker_report report = {n, {ADAPTER_DOWNLOADING, static_cast<uint8_t>(i % 101)}};
      if (send_worker_report(ends[1], &report) != 0) _exit(1);
    }
    // Leaves without returning into the test runner, which would otherwise go on running in the
    // child as well.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report end of file and the loop
  // below would hang.
  close(ends[1]);
  std::vector<int> received(WORKERS, 0);
  int faults = 0;
  // A multiple of the record size. Pipe writes this small are atomic, so the pipe holds whole
  // records and a read of this size never splits one.
  uint8_t block[WORKER_REPORT_SIZE * 64];
  ssize_t got;
  while ((got = read(ends[0], block, sizeof block)) > 0) {
    ASSERT_EQ(0, got % WORKER_REPORT_SIZE);
    for (ssize_t at = 0; at < got; at += WORKER_REPORT_SIZE) {
      worker_report report;
      // The order of the conditions matters: the worker number is meaningful only after a
      // successful decode, and must be in range before it indexes the counts.
      if (decode_worker_report(block + at, &report) != 0 || report.worker >= WORKERS ||
          report.state.percent != received[report.worker] % 101) {
        // The count does not advance on a mismatch, so a lost or reordered record also makes that
        // worker's following ones fail.
        ++faults;
        continue;
      }
      ++received[report.worker];
    }
  }
  close(ends[0]);
  // Children are reaped only after the pipe is drained, so none can be stuck writing to a full
  // pipe while the parent waits for it.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(0, faults);
  EXPECT_EQ(std::vector<int>(WORKERS, REPORTS), received);
}

TEST(WorkerReport, SayingSoWhenThePipeIsGone) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  close(ends[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test process
  // before the call could return its error. The previous handler is put back afterwards.
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  worker_report report = {0, {ADAPTER_WAITING, 0}};
  // Cleared first, so that EPIPE below can only come from this call.
  errno = 0;
  EXPECT_EQ(-1, send_worker_report(ends[1], &report));
  EXPECT_EQ(EPIPE, errno);
  signal(SIGPIPE, previous);
  close(ends[1]);
}
