// The state folder's checks and its one writer and one reader: whatever
// another user planted there is refused, removed or left alone, never
// followed, opened for writing or waited on.
#include "upgrade/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "upgrade/record.h"

namespace {

std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class StateFolder : public testing::Test {
 protected:
  void SetUp() override { folder = base.file("state"); }

  // Takes `path` (the test's state folder by default) as the state folder.
  std::string use(const std::string &path, bool create = false) {
    char why[128] = "";
    return use_state_dir(path.c_str(), create, why, sizeof why) == 0 ? "" : why;
  }
  std::string in_folder(const std::string &name) const { return folder + "/" + name; }

  scoped_temp_dir base{"state_test"};
  std::string folder;
};

TEST(StateDirFault, RefusesWhatOthersCouldWriteIn) {
  const uid_t me = 1000;
  const struct {
    const char *what;
    mode_t mode;
    uid_t owner;
    const char *fault;  // null: usable
  } cases[] = {
      {"own folder", S_IFDIR | 0700, me, nullptr},
      {"root's folder", S_IFDIR | 0755, 0, nullptr},
      {"administrators' group may write, sticky", S_IFDIR | 01770, 0, nullptr},
      {"group may write, not sticky", S_IFDIR | 0770, 0,
       "writable by its group without the sticky bit"},
      {"own folder, group may write", S_IFDIR | 0730, me,
       "writable by its group without the sticky bit"},
      {"sticky, group may only read", S_IFDIR | 01750, me, nullptr},
      {"a symbolic link", S_IFLNK | 0777, me, "a symbolic link"},
      {"a file", S_IFREG | 0600, me, "not a directory"},
      {"another user's", S_IFDIR | 0700, 1001, "owned by another user"},
      {"writable by all", S_IFDIR | 0777, me, "writable by others"},
      {"sticky but writable by all", S_IFDIR | 01777, 0, "writable by others"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct stat status = {};
    status.st_mode = c.mode;
    status.st_uid = c.owner;
    const char *fault = state_dir_fault(&status, me);
    EXPECT_STREQ(c.fault, fault);
  }
}

TEST_F(StateFolder, TheDefaultIsMadePrivateAndANamedOneMustExist) {
  EXPECT_EQ("No such file or directory", use(folder));
  EXPECT_EQ("", use(folder, true));
  struct stat status;
  ASSERT_EQ(0, lstat(folder.c_str(), &status));
  EXPECT_EQ(0700u, status.st_mode & 07777);
  EXPECT_EQ(folder, state_dir_path());
  char path[STATE_PATH_SIZE];
  ASSERT_EQ(0, state_path("x.pib", path, sizeof path));
  EXPECT_EQ(folder + "/x.pib", path);
}

TEST_F(StateFolder, ALinkOrAFolderOpenToAllIsRefused) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::string link = base.file("link");
  ASSERT_EQ(0, symlink(folder.c_str(), link.c_str()));
  EXPECT_EQ("a symbolic link", use(link, true));
  ASSERT_EQ(0, chmod(folder.c_str(), 0777));
  EXPECT_EQ("writable by others", use(folder));
  ASSERT_EQ(0, chmod(folder.c_str(), 0770));
  EXPECT_EQ("writable by its group without the sticky bit", use(folder));
  ASSERT_EQ(0, chmod(folder.c_str(), 01770));
  EXPECT_EQ("", use(folder));
}

TEST_F(StateFolder, WritesWholeFilesAndNeverThroughWhatWasPlanted) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ("", use(folder));
  // A link planted where the temporary file goes, aimed at a file of root's.
  std::string victim = base.file("victim");
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(0, symlink(victim.c_str(), in_folder("00B052AABBCC.resume.new").c_str()));
  // A FIFO with no reader where another one goes: opening it to write would
  // wait for ever.
  ASSERT_EQ(0, mkfifo(in_folder("other.pib.new").c_str(), 0600));

  ASSERT_EQ(0, state_write("00B052AABBCC.resume", "first\n", 6, true));
  ASSERT_EQ(0, state_write("00B052AABBCC.resume", "second\n", 7, true));
  ASSERT_EQ(0, state_write("other.pib", "pib", 3, false));
  EXPECT_EQ("keep me", file_text(victim));
  EXPECT_EQ("second\n", file_text(in_folder("00B052AABBCC.resume")));
  EXPECT_EQ("pib", file_text(in_folder("other.pib")));
  struct stat status;
  ASSERT_EQ(0, lstat(in_folder("other.pib").c_str(), &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_NE(0, access(in_folder("00B052AABBCC.resume.new").c_str(), F_OK));
  EXPECT_NE(0, access(in_folder("other.pib.new").c_str(), F_OK));

  // A file never replaces another unless asked to.
  errno = 0;
  EXPECT_EQ(-1, state_write("other.pib", "new", 3, false));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("pib", file_text(in_folder("other.pib")));
  EXPECT_NE(0, access(in_folder("other.pib.new").c_str(), F_OK));
}

TEST_F(StateFolder, ReadsOnlyOurOwnRegularFiles) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ("", use(folder));
  std::ofstream(in_folder("good")) << "12345";
  std::ofstream(in_folder("large")) << "123456789";
  std::ofstream(in_folder("theirs")) << "12345";
  ASSERT_EQ(0, chown(in_folder("theirs").c_str(), 4242, 4242));
  std::ofstream(base.file("outside")) << "12345";
  ASSERT_EQ(0, symlink((base.file("outside")).c_str(), in_folder("link").c_str()));
  ASSERT_EQ(0, mkfifo(in_folder("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(in_folder("folder").c_str(), 0700));
  const struct {
    const char *name;
    int result;
    const char *why;
  } cases[] = {
      {"good", 5, ""},
      {"missing", -1, "missing"},
      {"large", -1, "too large: 9 bytes, at most 8"},
      {"theirs", -1, "wrong owner (user 4242)"},
      {"link", -1, "not a regular file"},
      {"fifo", -1, "not a regular file"},
      {"folder", -1, "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[8] = {};
    char why[64] = "";
    EXPECT_EQ(c.result, state_read(c.name, buffer, sizeof buffer, why, sizeof why));
    EXPECT_STREQ(c.why, why);
    if (c.result > 0) {
      EXPECT_EQ("12345", std::string(buffer, 5));
    }
  }
}

TEST(RecordLineFault, NamesOnlyThisAdaptersOwnBackups) {
  const uint8_t address[6] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const struct {
    const char *line;
    const char *fault;  // null: usable
  } cases[] = {
      {"00B052AABBCC-20261214T101500Z.pib", nullptr},
      {"00B052AABBCC-20261214T101500Z-2.pib", nullptr},
      {"", "not a backup's name"},
      {"00B052AABBCC-20261214T101500Z.pib\r", "not a backup's name"},
      {".00B052AABBCC-20261214T101500Z.pib", "not a backup's name"},
      {"00B052AABBCC-20261214T101500Z.txt", "not a backup's name"},
      {"../00B052AABBCC-20261214T101500Z.pib", "not a backup's name"},
      {"/tmp/00B052AABBCC.pib", "not a backup's name"},
      {"00B052AABBCC-2026121410150000000000000000000000000000000000000000000.pib",
       "not a backup's name"},
      {"00B052AABBCD-20261214T101500Z.pib", "not this adapter's"},
      {"00b052aabbcc-20261214T101500Z.pib", "not this adapter's"},
      {"00B052AABBCC.pib", "not this adapter's"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_STREQ(c.fault, record_line_fault(c.line, address));
  }
}

}  // namespace
