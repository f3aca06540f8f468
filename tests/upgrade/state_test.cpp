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

// Reads the whole file as bytes, so newlines and zero bytes compare exactly. A file that cannot be
// opened gives an empty string, which fails a comparison with the text a test expects. The open
// follows links, so a test that must know what kind of file lies at a path also looks with lstat.
std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class StateFolder : public testing::Test {
 protected:
  // Only names the folder; nothing is made on disk here. Each test creates it with the mode it
  // needs, and the test of the default folder relies on its being absent at first.
  void SetUp() override { folder = base.file("state"); }

  // Takes `path` (the test's state folder by default) as the state folder.
  std::string use(const std::string &path, bool create = false) {
    // The reason for a refusal becomes the return value, so a test compares one string: "" means
    // the folder was taken, other text is the fault use_state_dir wrote.
    char why[128] = "";
    return use_state_dir(path.c_str(), create, why, sizeof why) == 0 ? "" : why;
  }
  std::string in_folder(const std::string &name) const { return folder + "/" + name; }

  // Holds the state folder and also what must lie outside it, such as the targets of planted
  // links.
  scoped_temp_dir base{"state_test"};
  std::string folder;
};

// Fills in a stat structure by hand, so modes and owners can be tried that the user running the
// tests could not create. The user id is passed in as well, which keeps the result independent of
// who runs them.
TEST(StateDirFault, RefusesWhatOthersCouldWriteIn) {
  const uid_t me = 1000;
  // The mode decides by its octal digits. In 0730 the group digit 3 is write and search, so the
  // folder is refused even to its owner; in 01750 the digit 5 is read and search, so it passes.
  // The sticky bit 01000 excuses a group that may write, as in 01770, but not others who may, as
  // in 01777.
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
    // EXPECT_STREQ takes two null pointers as equal and a null as different from any string, so
    // the usable cases need no branch of their own.
    EXPECT_STREQ(c.fault, fault);
  }
}

TEST_F(StateFolder, TheDefaultIsMadePrivateAndANamedOneMustExist) {
  // Must come before the call that creates the folder: without `create`, a missing folder is an
  // error, given in the system's words for ENOENT.
  EXPECT_EQ("No such file or directory", use(folder));
  EXPECT_EQ("", use(folder, true));
  struct stat status;
  ASSERT_EQ(0, lstat(folder.c_str(), &status));
  // The mask 07777 takes in the set-id and sticky bits as well as the permissions, so exactly 0700
  // also means that none of those is set.
  EXPECT_EQ(0700u, status.st_mode & 07777);
  EXPECT_EQ(folder, state_dir_path());
  char path[STATE_PATH_SIZE];
  // state_path gets only a file name: the folder is the one the last successful use_state_dir left
  // in force.
  ASSERT_EQ(0, state_path("x.pib", path, sizeof path));
  EXPECT_EQ(folder + "/x.pib", path);
}

// The link's target is a private folder that would pass by itself, so the first refusal can come
// only from the link. The same folder then changes mode step by step, and between 0770 and 01770
// the sticky bit alone turns refusal into acceptance.
TEST_F(StateFolder, ALinkOrAFolderOpenToAllIsRefused) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::string link = base.file("link");
  ASSERT_EQ(0, symlink(folder.c_str(), link.c_str()));
  EXPECT_EQ("a symbolic link", use(link, true));
  // The modes are set with chmod because the umask may clear bits from the mode given to mkdir,
  // and the group and others' write bits are what is tested.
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
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the link to it is used.
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(0, symlink(victim.c_str(), in_folder("00B052AABBCC.resume.new").c_str()));
  // A FIFO with no reader where another one goes: opening it to write would
  // wait for ever.
  ASSERT_EQ(0, mkfifo(in_folder("other.pib.new").c_str(), 0600));

  // The last argument permits replacing an existing file. The second write needs it, since the
  // first has already made the record; other.pib is new, so it is written without it. The lengths
  // 6 and 7 count the newline but no terminating zero.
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
  // access follows links, and the victim still exists, so a link left behind would be found here.
  // Failure therefore shows that the planted name itself is gone.
  EXPECT_NE(0, access(in_folder("00B052AABBCC.resume.new").c_str(), F_OK));
  EXPECT_NE(0, access(in_folder("other.pib.new").c_str(), F_OK));

  // A file never replaces another unless asked to.
  errno = 0;
  // The refused write must fail with EEXIST, leave the old contents as they were and leave no
  // temporary file behind. errno is cleared first so that the value checked comes from this call.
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
  // Giving a file to another user takes root's privilege on Linux; without it the assertion ends
  // the test here.
  ASSERT_EQ(0, chown(in_folder("theirs").c_str(), 4242, 4242));
  std::ofstream(base.file("outside")) << "12345";
  // The target is a regular file with the same five bytes as "good", so it is the link that gets
  // this name refused, not what it leads to.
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
    // Eight bytes are the limit under test: "good" has 5 and fits, "large" has 9 and is refused
    // outright instead of being cut to the first 8.
    char buffer[8] = {};
    char why[64] = "";
    EXPECT_EQ(c.result, state_read(c.name, buffer, sizeof buffer, why, sizeof why));
    EXPECT_STREQ(c.why, why);
    if (c.result > 0) {
      EXPECT_EQ("12345", std::string(buffer, 5));
    }
  }
}

// Whoever can open the lock file can hold it: one that others could open, or
// a link or FIFO planted in its place, is refused, never followed or waited
// on.
TEST_F(StateFolder, OpensOnlyALockFileOthersCannotOpen) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ("", use(folder));
  std::ofstream(in_folder("readable")) << "";
  ASSERT_EQ(0, chmod(in_folder("readable").c_str(), 0644));
  std::ofstream(in_folder("group")) << "";
  ASSERT_EQ(0, chmod(in_folder("group").c_str(), 0660));
  std::ofstream(base.file("outside")) << "";
  // With mode 0600 the target would pass the check on permissions, which leaves the link as the
  // reason for refusal.
  ASSERT_EQ(0, chmod(base.file("outside").c_str(), 0600));
  ASSERT_EQ(0, symlink(base.file("outside").c_str(), in_folder("link").c_str()));
  ASSERT_EQ(0, mkfifo(in_folder("fifo").c_str(), 0600));
  const struct {
    const char *name;
    const char *why;  // "": opened
  } cases[] = {
      {"missing", ""},  // made, mode 0660 at most
      {"group", ""},
      {"readable", "open to others"},
      {"link", "not a regular file"},
      {"fifo", "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char why[64] = "";
    int descriptor = state_open_lock(c.name, why, sizeof why);
    EXPECT_STREQ(c.why, why);
    EXPECT_EQ(*c.why == '\0', descriptor >= 0);
    if (descriptor >= 0) close(descriptor);
  }
  struct stat made;
  // This file was made by the loop's first case, so the check has to follow the loop.
  ASSERT_EQ(0, stat(in_folder("missing").c_str(), &made));
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(0u, made.st_mode & 0007);
}

// Two faults are told apart. Text without the form of a backup's name is refused as such even
// where it contains this adapter's address, as with a leading "../" or a trailing carriage return.
// A well-formed name is then held against the address, where lower-case digits do not match and
// the address alone, with no time after it, is not enough.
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

// "abc" and its SHA-256, the published test vector.
const uint8_t ABC[] = {'a', 'b', 'c'};
// Lower case matters: journal_write writes the digest this way, and parse_record refuses the same
// digest in capitals.
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ParseRecord, TakesTheNameAndTheDigestOfItsBackup) {
  const uint8_t address[6] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const std::string name = "00B052AABBCC-20261214T101500Z.pib";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const struct {
    const char *what;
    // A std::string and not a C string, because one case holds a zero byte; the parser is given
    // pointer and size and so sees the text beyond it.
    std::string text;
    const char *fault;  // null: usable
    bool bound;
  } cases[] = {
      {"name and digest", name + "\n" + ABC_SHA256 + "\n", nullptr, true},
      {"an earlier version's record", name + "\n", nullptr, false},
      {"an earlier one without its newline", name, nullptr, false},
      {"digest without its newline", name + "\n" + ABC_SHA256, "not a backup's digest", false},
      {"upper-case digest", name + "\n" + upper + "\n", "not a backup's digest", false},
      {"digest one digit short", name + "\n" + ABC_SHA256.substr(1) + "\n", "not a backup's digest",
       false},
      {"a third line", name + "\n" + ABC_SHA256 + "\nmore\n", "not a backup's digest", false},
      {"an empty second line", name + "\n\n", "not a backup's digest", false},
      {"a byte 0 in the name", name.substr(0, 5) + std::string(1, '\0') + name.substr(6) + "\n",
       "not a backup's name", false},
      {"another adapter's name", "00B052AABBCD-20261214T101500Z.pib\n" + ABC_SHA256 + "\n",
       "not this adapter's", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    resume_record record;
    EXPECT_STREQ(c.fault, parse_record(c.text.data(), c.text.size(), address, &record));
    // Checked for refused texts too: a record that fails to parse must not be left marked as bound
    // to a digest.
    EXPECT_EQ(c.bound, record.bound);
    if (!c.fault) {
      EXPECT_EQ(name, record.backup_name);
    }
    if (c.bound) {
      char text[SHA256_TEXT_SIZE];
      EXPECT_EQ(ABC_SHA256, sha256_text(record.backup_sha256, text));
    }
  }
}

TEST(RecordBackupFault, TakesOnlyTheBytesTheRecordWasWrittenWith) {
  const uint8_t address[6] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const std::string name = "00B052AABBCC-20261214T101500Z.pib";
  const char *const NOT_IT = "it is not the backup this record was written with";
  resume_record bound;
  std::string text = name + "\n" + ABC_SHA256 + "\n";
  ASSERT_EQ(nullptr, parse_record(text.data(), text.size(), address, &bound));
  EXPECT_EQ(nullptr, record_backup_fault(&bound, ABC, sizeof ABC));
  const uint8_t abd[] = {'a', 'b', 'd'};
  EXPECT_STREQ(NOT_IT, record_backup_fault(&bound, abd, sizeof abd));
  // The first two bytes of the right backup are refused as well, so a shortened file does not pass
  // for the whole one.
  EXPECT_STREQ(NOT_IT, record_backup_fault(&bound, ABC, 2));
  // A record of an earlier version names a file but cannot prove its bytes.
  resume_record unbound;
  text = name + "\n";
  ASSERT_EQ(nullptr, parse_record(text.data(), text.size(), address, &unbound));
  EXPECT_STREQ(NOT_IT, record_backup_fault(&unbound, ABC, sizeof ABC));
}

TEST_F(StateFolder, ARecordHoldsItsBackupsNameAndDigest) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ("", use(folder));
  const uint8_t address[6] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const std::string name = "00B052AABBCC-20261214T101500Z.pib";
  uint8_t digest[SHA256_LENGTH];
  // No file with the backup's name exists in the folder: the record is written from the name and
  // digest passed in, without looking for the backup.
  ASSERT_EQ(0, journal_write(address, name.c_str(), backup_sha256(ABC, sizeof ABC, digest)));
  EXPECT_EQ(name + "\n" + ABC_SHA256 + "\n", file_text(in_folder("00B052AABBCC.resume")));
  resume_record record;
  char why[64] = "";
  // A result of 1 means that a usable record was found, and -1, further down, that one is there
  // but cannot serve.
  ASSERT_EQ(1, journal_read_record(address, &record, why, sizeof why));
  EXPECT_EQ(name, record.backup_name);
  EXPECT_TRUE(record.bound);
  EXPECT_EQ(nullptr, record_backup_fault(&record, ABC, sizeof ABC));
  char backup_name[JOURNAL_NAME_SIZE];
  // Reads the same record but hands out only the backup's name, without the digest.
  ASSERT_EQ(1, journal_read(address, backup_name, sizeof backup_name, why, sizeof why));
  EXPECT_EQ(name, backup_name);
  // A record that cannot serve names itself.
  std::ofstream(in_folder("00B052AABBCC.resume")) << name + "\ndigest\n";
  EXPECT_EQ(-1, journal_read_record(address, &record, why, sizeof why));
  EXPECT_STREQ("not a backup's digest", why);
  // The first line still holds a valid backup name, yet after the failure the field carries the
  // record's own file name, so that a message built from it points at the file at fault.
  EXPECT_EQ(std::string("00B052AABBCC.resume"), record.backup_name);
}

}  // namespace
