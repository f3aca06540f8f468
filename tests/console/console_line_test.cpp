// Every console line leaves in one write, so that processes sharing a stream
// never mix their lines: checked by counting the writes a stream makes, and
// by two processes writing at once into one pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/ethernet.h"
#include "console/console.h"

namespace {

// A stream whose every write(2) is kept apart: the stdio library calls the
// write function where it would call write(2) on a descriptor.
class WriteLog {
 public:
  WriteLog(int mode) {
    cookie_io_functions_t functions = {};
    functions.write = [](void *self, const char *bytes, size_t size) -> ssize_t {
      static_cast<WriteLog *>(self)->writes.emplace_back(bytes, size);
      return static_cast<ssize_t>(size);
    };
    stream = fopencookie(this, "w", functions);
    std::setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : 4096);
  }
  ~WriteLog() { std::fclose(stream); }
  FILE *stream;
  std::vector<std::string> writes;
};

class ConsoleLineTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_error_ = stderr;
    saved_output_ = stdout;
    stderr = errors_.stream;  // unbuffered, as the real error stream
    stdout = output_.stream;  // fully buffered, as into a pipe or a file
    program_name = "plc-upgrade";
    channel_record_.name = name_;
    context_.channel = &channel_record_;
    context_.frame = frame_;
    const uint8_t source[] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x03};
    std::memcpy(frame_ + SOURCE_OFFSET, source, sizeof source);
    std::memcpy(channel_record_.peer, source, sizeof source);
  }
  void TearDown() override {
    stderr = saved_error_;
    stdout = saved_output_;
    set_fault_note(nullptr);
    program_name = "program";
  }

  WriteLog errors_{_IONBF};
  WriteLog output_{_IOFBF};
  char name_[8] = "nic1";
  channel channel_record_{};
  plc_context context_{};
  uint8_t frame_[FRAME_BUFFER_SIZE] = {};

 private:
  FILE *saved_error_;
  FILE *saved_output_;
};

}  // namespace

TEST_F(ConsoleLineTest, EachLineOnTheErrorStreamIsOneWrite) {
  log_device(&context_, "User PIB saved in %s", "/var/lib/plc-upgrade/00B052000003.pib");
  error(0, ENOENT, "Can't open %s", "fw.nvm");
  peer_error(0, 0, &context_, "Device PIB damaged");
  set_fault_note("nic1 00:B0:52:00:00:03 configuration saved in x.pib");
  error(0, 0, "%s", "no note on a line that does not end the run");
  EXPECT_EQ((std::vector<std::string>{
                "nic1 00:B0:52:00:00:03 User PIB saved in /var/lib/plc-upgrade/00B052000003.pib\n",
                "plc-upgrade: No such file or directory: Can't open fw.nvm\n",
                "plc-upgrade: nic1 00:B0:52:00:00:03 Device PIB damaged\n",
                "plc-upgrade: no note on a line that does not end the run\n",
            }),
            errors_.writes);
  EXPECT_TRUE(output_.writes.empty());
}

TEST_F(ConsoleLineTest, AResultLineFollowsWhatTheOutputStreamHeldInAWriteOfItsOwn) {
  std::printf("INTERFACE  ADDRESS\n");  // held in the stream's buffer
  print_peer_line(&context_, "restored from %s", "x.pib");
  print_peer_line(&context_, "already holds %s: nothing written", "y.pib");
  EXPECT_EQ((std::vector<std::string>{
                "INTERFACE  ADDRESS\n",
                "nic1 00:B0:52:00:00:03 restored from x.pib\n",
                "nic1 00:B0:52:00:00:03 already holds y.pib: nothing written\n",
            }),
            output_.writes);
  EXPECT_TRUE(errors_.writes.empty());
}

// A line that cannot be kept whole in one write still arrives byte for byte.
TEST_F(ConsoleLineTest, ALineLongerThanItsRoomLeavesWholeInItsBytes) {
  for (size_t length :
       {CONSOLE_LINE_SIZE - 24, CONSOLE_LINE_SIZE - 23, CONSOLE_LINE_SIZE, 3 * CONSOLE_LINE_SIZE}) {
    SCOPED_TRACE(length);
    errors_.writes.clear();
    std::string long_path(length, 'p');
    log_device(&context_, "%s", long_path.c_str());
    std::string all;
    for (const std::string &w : errors_.writes) all += w;
    EXPECT_EQ("nic1 00:B0:52:00:00:03 " + long_path + "\n", all);
    // 23 bytes of prefix: up to the room, one write.
    if (23 + length + 1 <= CONSOLE_LINE_SIZE) {
      EXPECT_EQ(1u, errors_.writes.size());
    }
  }
}

// The child's error stream shows each write(2) between brackets: the fault
// line and its note leave together.
TEST(ErrorDeathTest, WritesTheFaultNoteWithItsLineInOneWrite) {
  EXPECT_EXIT(
      {
        cookie_io_functions_t bracketed = {};
        bracketed.write = [](void *, const char *bytes, size_t size) -> ssize_t {
          std::string shown = "<" + std::string(bytes, size) + ">";
          if (write(2, shown.data(), shown.size()) < 0) return -1;
          return static_cast<ssize_t>(size);
        };
        stderr = fopencookie(nullptr, "w", bracketed);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        program_name = "plc-upgrade";
        set_fault_note("nic1 00:B0:52:00:00:03 configuration saved in x.pib");
        error(1, 0, "nic1 00:B0:52:00:00:03 Can't write NVM");
      },
      testing::ExitedWithCode(1),
      "^<plc-upgrade: nic1 00:B0:52:00:00:03 Can't write NVM\n"
      "nic1 00:B0:52:00:00:03 configuration saved in x\\.pib\n>$");
}

// Two processes write many device lines at once into one pipe, as workers on
// two adapters share the error stream: every line read back is one of
// theirs, whole, and none is lost.
TEST(ConsoleLine, TwoProcessesWritingAtOnceNeverMixALine) {
  constexpr int LINES = 2000;
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  const std::string message_of[2] = {std::string(180, 'a'), std::string(180, 'b')};
  pid_t children[2];
  for (int n = 0; n < 2; ++n) {
    children[n] = fork();
    ASSERT_NE(-1, children[n]);
    if (children[n] != 0) continue;
    close(ends[0]);
    dup2(ends[1], 2);
    channel record = {};
    char name[16];
    std::snprintf(name, sizeof name, "nic%d", n + 1);
    record.name = name;
    uint8_t frame[FRAME_BUFFER_SIZE] = {};
    frame[SOURCE_OFFSET + 5] = static_cast<uint8_t>(n + 1);
    plc_context context = {};
    context.channel = &record;
    context.frame = frame;
    for (int i = 0; i < LINES; ++i) log_device(&context, "%s %d", message_of[n].c_str(), i);
    _exit(0);
  }
  close(ends[1]);
  std::string all;
  char block[65536];
  ssize_t got;
  while ((got = read(ends[0], block, sizeof block)) > 0)
    all.append(block, static_cast<size_t>(got));
  close(ends[0]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Each process's lines arrive whole and in their own order.
  int next[2] = {0, 0};
  int mixed = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(std::string::npos, end) << "a line without its end";
    std::string line = all.substr(start, end - start);
    start = end + 1;
    bool found = false;
    for (int n = 0; n < 2 && !found; ++n) {
      char expected[256];
      std::snprintf(expected, sizeof expected, "nic%d 00:00:00:00:00:%02X %s %d", n + 1, n + 1,
                    message_of[n].c_str(), next[n]);
      if (line == expected) {
        ++next[n];
        found = true;
      }
    }
    if (!found && ++mixed <= 3) ADD_FAILURE() << "mixed line: " << line;
  }
  EXPECT_EQ(0, mixed);
  EXPECT_EQ(LINES, next[0]);
  EXPECT_EQ(LINES, next[1]);
}
