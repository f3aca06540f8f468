#include "console/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ethernet.h"

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override { program_name = "tool"; }
  void TearDown() override { program_name = "program"; }
};

// A format held in a variable, so that the compiler's format checks let a
// test hand over none at all.
static const char *volatile NO_FORMAT = nullptr;
static const char *volatile EMPTY_FORMAT = "";

TEST_F(ConsoleTest, ErrorWritesOneLineAndReturnsOnStatusZero) {
  const struct {
    const char *name;
    int errnum;
    const char *line;
  } cases[] = {
      {"tool", 0, "tool: Firmware is bad: fw.nvm\n"},
      {"tool", ENOENT, "tool: No such file or directory: Firmware is bad: fw.nvm\n"},
      {"", 0, "Firmware is bad: fw.nvm\n"},
      {"", EINVAL, "Invalid argument: Firmware is bad: fw.nvm\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    program_name = c.name;
    testing::internal::CaptureStderr();
    error(0, c.errnum, "Firmware is %s: %s", "bad", "fw.nvm");
    EXPECT_EQ(c.line, testing::internal::GetCapturedStderr());
  }
}

TEST_F(ConsoleTest, ErrorWithoutAMessageEndsAtTheSeparator) {
  testing::internal::CaptureStderr();
  error(0, 0, NO_FORMAT);
  error(0, EPERM, EMPTY_FORMAT);
  EXPECT_EQ("tool: \ntool: Operation not permitted: \n", testing::internal::GetCapturedStderr());
}

TEST(ErrorDeathTest, EndsTheProcessWithItsStatus) {
  program_name = "tool";
  EXPECT_EXIT(error(1, 0, NO_FORMAT), testing::ExitedWithCode(1), "^tool: \n$");
  EXPECT_EXIT(error(7, ENOENT, "%s", "a.nvm"), testing::ExitedWithCode(7),
              "^tool: No such file or directory: a\\.nvm\n$");
  program_name = "program";
}

// A fault is written as error() writes its line: "tool: ", the error
// number's text, the line. A fault ends the process with its status, its
// note after it; a report returns, and carries no note.
TEST(ErrorDeathTest, AFaultIsWrittenAsErrorWritesItsLine) {
  program_name = "tool";
  fault f = make_fault(3, ENOENT, "Can't read %s (%d)", "fw.nvm", 2);
  EXPECT_EQ("Can't read fw.nvm (2)", f.line);
  set_fault_note("nic1 00:B0:52:00:00:03 configuration saved in x.pib");
  EXPECT_EXIT(end_with_fault(f), testing::ExitedWithCode(3),
              "^tool: No such file or directory: Can't read fw\\.nvm \\(2\\)\n"
              "nic1 00:B0:52:00:00:03 configuration saved in x\\.pib\n$");
  testing::internal::CaptureStderr();
  report_fault(f);
  end_on_fault(fault_ok());
  EXPECT_EQ("tool: No such file or directory: Can't read fw.nvm (2)\n",
            testing::internal::GetCapturedStderr());
  set_fault_note(nullptr);
  program_name = "program";
}

TEST(ErrorDeathTest, EndRunEndsTheProcessWithItsStatusAndNoLine) {
  program_name = "tool";
  EXPECT_EXIT(end_run(4), testing::ExitedWithCode(4), "^$");
  program_name = "program";
}

TEST(ErrorDeathTest, WritesOutTheOutputStreamBeforeItsLine) {
  // The child's output stream goes to its error stream, as with -e: what the
  // output stream held comes first, then the error line, in the order they
  // were made, and nothing is lost on the way out.
  program_name = "tool";
  EXPECT_EXIT(
      {
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::printf("buffered");
        dup2(2, 1);
        error(1, 0, "end");
      },
      testing::ExitedWithCode(1), "^bufferedtool: end\n$");
  program_name = "program";
}

class LogDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    channel_record = {};
    channel_record.name = name;
    context = {};
    context.channel = &channel_record;
    context.frame = frame;
    std::memset(frame, 0, sizeof frame);
    const uint8_t source[] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(frame + SOURCE_OFFSET, source, sizeof source);
  }
  char name[8] = "nic2";
  channel channel_record{};
  plc_context context{};
  uint8_t frame[FRAME_BUFFER_SIZE];
};

TEST_F(LogDeviceTest, NamesTheInterfaceAndTheFramesSource) {
  testing::internal::CaptureStderr();
  log_device(&context, "Firmware is %s", "out-of-date");
  log_device(&context, NO_FORMAT);
  EXPECT_EQ("nic2 02:1A:2B:3C:4D:5E Firmware is out-of-date\nnic2 02:1A:2B:3C:4D:5E \n",
            testing::internal::GetCapturedStderr());
}

TEST_F(LogDeviceTest, WritesNothingWhenQuietWhileErrorStillWrites) {
  context.flags = PLC_QUIET;
  program_name = "tool";
  testing::internal::CaptureStderr();
  log_device(&context, "Firmware is up-to-date");
  error(0, 0, "still here");
  EXPECT_EQ("tool: still here\n", testing::internal::GetCapturedStderr());
  program_name = "program";
}

TEST_F(LogDeviceTest, APeerLineGoesToTheOutputStreamWithThePeersAddress) {
  std::strcpy(name, "eth0");
  const uint8_t peer[] = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x0A};
  std::memcpy(channel_record.peer, peer, sizeof peer);
  context.flags = PLC_QUIET;  // a result, not a progress line: quiet does not hide it
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  print_peer_line(&context, "User PIB saved in %s", "x.pib");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("eth0 00:B0:52:00:01:0A User PIB saved in x.pib\n",
            testing::internal::GetCapturedStdout());
}

static std::string dump(const std::vector<uint8_t> &bytes, uint32_t start, uint32_t end) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  hex_dump(bytes.data(), start, end, stream);
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(HexDump, WritesRowsOfSixteenBytesThenAnEmptyLine) {
  const std::vector<uint8_t> frame = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33,
                                      0x44, 0x55, 0x88, 0xE1, 0x00, 0x00, 0xA0, 0x00, 0xB0, 0x52};
  EXPECT_EQ(
      "00000000 00 B0 52 00 00 01 00 11 22 33 44 55 88 E1 00 00 ..R.....\"3DU....\n"
      "00000010 A0 00 B0 52                                     ...R            \n"
      "\n",
      dump(frame, 0, 20));
  EXPECT_EQ("\n", dump(frame, 0, 0));
  EXPECT_EQ("\n", dump(frame, 7, 7));
  EXPECT_EQ("\n", dump(frame, 10, 5));
  EXPECT_EQ(
      "00000000 00 B0 52 00 00 01 00 11 22 33 44 55 88 E1 00 00 ..R.....\"3DU....\n"
      "\n",
      dump(frame, 0, 16));
  EXPECT_EQ(
      "00000000 00 B0 52 00 00 01 00 11 22 33 44 55 88 E1 00 00 ..R.....\"3DU....\n"
      "00000010 A0                                              .               \n"
      "\n",
      dump(frame, 0, 17));
}

TEST(HexDump, BlanksThePositionsOutsideTheRange) {
  std::vector<uint8_t> bytes(0x12345 + 16, 0x41);
  EXPECT_EQ(
      "00000000          41 41                                     AA           \n"
      "\n",
      dump(bytes, 3, 5));
  // A range across a row boundary, far enough in for the offset's upper digits.
  EXPECT_EQ("00012340 " + std::string(14 * 3, ' ') + "41 41 " + std::string(14, ' ') + "AA\n" +
                "00012350 41 " + std::string(15 * 3, ' ') + "A" + std::string(15, ' ') + "\n" +
                "\n",
            dump(bytes, 0x1234E, 0x12351));
}

TEST(HexDump, ShowsOnlyPrintableCharactersInTheTextColumn) {
  std::vector<uint8_t> bytes = {0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x00, 0x09, 0x0A,
                                0x1F, 0x21, 0x30, 0x41, 0x61, 0x5C, 0x25, 0x2E};
  std::string text = dump(bytes, 0, 16);
  ASSERT_EQ(74u + 1u, text.size());
  EXPECT_EQ(" ~.......!0Aa\\%.\n", text.substr(57, 17));
}

// Each interface once, however many adapters behind it find it down, in the
// words its relaying parent compares with; errno as it was. (The labels are
// this test's own: the process remembers every one it told.)
TEST_F(ConsoleTest, ALinkDownIsToldOncePerInterface) {
  testing::internal::CaptureStderr();
  errno = ENETDOWN;
  for (const char *label : {"link-test-1", "link-test-2", "link-test-1", "link-test-2"})
    report_link_down(label);
  EXPECT_EQ(ENETDOWN, errno);
  EXPECT_EQ("tool: link-test-1: Network is down\ntool: link-test-2: Network is down\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("tool: link-test-3: Network is down\n", link_down_line("link-test-3"));
}

TEST(EscapeText, OnlyPrintableAsciiGoesOutAsItIs) {
  const struct {
    const char *text;
    size_t size;
    const char *shown;
  } cases[] = {
      {"/var/lib/plc-upgrade/00B052AABBCC.pib", 64, "/var/lib/plc-upgrade/00B052AABBCC.pib"},
      {"MAC \"x\"\x1B[31m", 64, "MAC \"x\"\\x1B[31m"},
      {"a\nb\rc\td\x7F", 64, "a\\x0Ab\\x0Dc\\x09d\\x7F"},
      {"C:\\x0A", 64, "C:\\x5Cx0A"},                       // a backslash cannot forge an escape
      {"eth0 ~", 64, "eth0 ~"},                            // printable ASCII as it is
      {"a\205b", 64, "a\\x85b"},                           // NEL, a line break on some terminals
      {"\23331m", 64, "\\x9B31m"},                         // the 8-bit CSI
      {"caf\xC3\xA9", 64, "caf\\xC3\\xA9"},                // UTF-8 too, byte by byte
      {"\xC3(\xFF\xFE\x80", 64, "\\xC3(\\xFF\\xFE\\x80"},  // invalid UTF-8
      {"abcdef", 4, "abc"},                                // cut to fit, terminated
      {"ab\x01", 6, "ab"},                                 // an escape is never cut in half
      {"", 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    char buffer[64];
    EXPECT_STREQ(c.shown, escape_text(c.text, buffer, c.size));
  }
}
