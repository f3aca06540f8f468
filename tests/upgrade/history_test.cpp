// The history's lines, appending them, and telling whose backup a file is.
#include "upgrade/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "support/scoped_temp_dir.h"
#include "upgrade/history_list.h"
#include "upgrade/record.h"
#include "upgrade/state.h"

namespace {

const uint8_t ABC[] = {'a', 'b', 'c'};
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A backup's line as plc-upgrade writes it before an upgrade.
history_entry backup_entry(const uint8_t *digest) {
  // The time is fixed, so two entries with the same fields give identical lines. A null `digest`
  // is written as null; otherwise keep its array alive while the entry is in use.
  history_entry entry = {};
  entry.time = 1797307506;  // 2026-12-15T04:05:06Z
  entry.program = "plc-upgrade";
  entry.event = "backup";
  entry.reason = "before-upgrade";
  entry.interface = "eth0";
  const uint8_t address[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x01};
  std::memcpy(entry.address, address, ADDRESS_LENGTH);
  entry.build_before = 4000;
  entry.build_after = HISTORY_NO_BUILD;
  entry.backup = "/var/lib/plc-upgrade/00B052000101-20261215T040506Z.pib";
  entry.sha256 = digest;
  entry.outcome = "saved";
  return entry;
}

TEST(HistoryLine, WritesEveryKeyInItsOrder) {
  uint8_t digest[SHA256_LENGTH];
  history_entry entry = backup_entry(backup_sha256(ABC, sizeof ABC, digest));
  EXPECT_EQ(
      "{\"time\":\"2026-12-15T04:05:06Z\",\"program\":\"plc-upgrade\",\"event\":\"backup\","
      "\"reason\":\"before-upgrade\",\"interface\":\"eth0\",\"address\":\"00:B0:52:00:01:01\","
      "\"build_before\":4000,\"build_after\":null,"
      "\"backup\":\"/var/lib/plc-upgrade/00B052000101-20261215T040506Z.pib\","
      "\"sha256\":\"" +
          ABC_SHA256 + "\",\"outcome\":\"saved\"}\n",
      history_line(entry));

  // An upgrade that failed before any backup could be named.
  entry.event = "upgrade";
  // The entry is reused with its optional parts taken away: a missing build, backup or digest must
  // be written as null, but an empty reason stays an empty string.
  entry.reason = "";
  entry.build_before = HISTORY_NO_BUILD;
  entry.build_after = 4235;
  entry.backup = nullptr;
  entry.sha256 = nullptr;
  entry.outcome = "failed";
  nlohmann::json line = nlohmann::json::parse(history_line(entry));
  EXPECT_EQ("", line["reason"]);
  EXPECT_TRUE(line["build_before"].is_null());
  EXPECT_EQ(4235, line["build_after"]);
  EXPECT_TRUE(line["backup"].is_null());
  EXPECT_TRUE(line["sha256"].is_null());
}

// Names from the system and paths hold any byte but 0: each line stays one
// line of valid JSON, in ASCII, that gives the name back.
TEST(HistoryLine, EscapesNamesAsJsonRequires) {
  const struct {
    const char *name;
    const char *written;  // between the quotes
  } cases[] = {
      {"eth0", "eth0"},      {"a\"b", "a\\u0022b"},     {"a\\b", "a\\u005Cb"},
      {"a\nb", "a\\u000Ab"}, {"\x1b[2J", "\\u001B[2J"}, {"\x7f", "\\u007F"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    history_entry entry = backup_entry(nullptr);
    entry.interface = c.name;
    entry.backup = c.name;
    std::string line = history_line(entry);
    EXPECT_NE(std::string::npos,
              line.find(std::string("\"interface\":\"") + c.written + "\",\"address\""));
    // The first newline found must be the last byte: one inside a name must have been escaped, or
    // the entry would span two lines.
    EXPECT_EQ(line.size() - 1, line.find('\n'));
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(c.name, parsed["interface"]);
    EXPECT_EQ(c.name, parsed["backup"]);
  }
  // Bytes from 0x80 up, valid UTF-8 or not, stay ASCII and valid JSON.
  history_entry entry = backup_entry(nullptr);
  // Bytes are escaped one by one, so C3 A9, a single character in UTF-8, becomes two escapes. A
  // JSON parser reads them as two characters, so the name is not compared after parsing.
  entry.interface = "\xff\xc3\xa9";
  std::string line = history_line(entry);
  EXPECT_NE(std::string::npos, line.find("\"interface\":\"\\u00FF\\u00C3\\u00A9\""));
  EXPECT_NO_THROW(nlohmann::json::parse(line));
}

class HistoryFile : public testing::Test {
 protected:
  void SetUp() override {
    folder = base.file("state");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    char why[128] = "";
    ASSERT_EQ(0, use_state_dir(folder.c_str(), false, why, sizeof why)) << why;
  }
  std::string history() const { return folder + "/" + HISTORY_FILE; }
  std::string text() const {
    std::ifstream file(history(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  scoped_temp_dir base{"history_test"};
  std::string folder;
};

TEST_F(HistoryFile, AppendsWholeLinesToAPrivateFile) {
  uint8_t digest[SHA256_LENGTH];
  history_entry entry = backup_entry(backup_sha256(ABC, sizeof ABC, digest));
  ASSERT_EQ(0, history_append(entry));
  entry.reason = "plcctl-backup";
  ASSERT_EQ(0, history_append(entry));
  // `entry` now has the second reason, so the first line is rebuilt from the same digest and fixed
  // time. Comparing the whole text shows that the second append kept the first line.
  history_entry first = backup_entry(digest);
  entry.reason = "plcctl-backup";
  EXPECT_EQ(history_line(first) + history_line(entry), text());
  struct stat status;
  ASSERT_EQ(0, lstat(history().c_str(), &status));
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

TEST_F(HistoryFile, NeverAppendsToWhatOthersPlanted) {
  std::string victim = base.file("victim");
  std::ofstream(victim) << "keep me";
  const struct {
    const char *what;
    int error_number;
  } cases[] = {
      {"link", ELOOP}, {"fifo", ENXIO} /* no reader: never waited on */, {"theirs", EPERM}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before planted, as symlink and mkfifo fail on a name in use. For a link
    // this deletes the link, not `victim`.
    std::remove(history().c_str());
    if (std::string(c.what) == "link") {
      ASSERT_EQ(0, symlink(victim.c_str(), history().c_str()));
    } else if (std::string(c.what) == "fifo") {
      ASSERT_EQ(0, mkfifo(history().c_str(), 0600));
    } else {
      std::ofstream(history()) << "";
      // Giving a file to another user needs privilege on Linux; without it the test stops here.
      ASSERT_EQ(0, chown(history().c_str(), 4242, 4242));
    }
    // Cleared after the setup so that a leftover value cannot pass for the error history_append
    // reports.
    errno = 0;
    EXPECT_EQ(-1, history_append(backup_entry(nullptr)));
    EXPECT_EQ(c.error_number, errno);
  }
  std::remove(history().c_str());
  std::ifstream kept(victim);
  EXPECT_EQ("keep me", std::string(std::istreambuf_iterator<char>(kept), {}));
}

// history_backup_owner answers 1, with the address in `owner`, when the digest is known only as
// another adapter's backup; 0 when it is unknown or also the asking adapter's own; and -1 with a
// reason when the history cannot be used. The steps share one growing file, so their order
// matters.
TEST_F(HistoryFile, KnowsABackupByItsDigestAsItsAdapters) {
  const uint8_t first[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x01};
  const uint8_t second[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x02};
  uint8_t owner[ADDRESS_LENGTH] = {};
  char why[128] = "";
  uint8_t digest[SHA256_LENGTH];
  backup_sha256(ABC, sizeof ABC, digest);
  // No history yet: nothing is known.
  EXPECT_EQ(0, history_backup_owner(digest, second, owner, why, sizeof why));

  history_entry entry = backup_entry(digest);  // a backup of the first adapter
  // A restore of those bytes onto the second names them, but is no backup.
  history_entry restore = backup_entry(digest);
  restore.event = "restore";
  restore.reason = "";
  std::memcpy(restore.address, second, ADDRESS_LENGTH);
  restore.outcome = "failed";
  ASSERT_EQ(0, history_append(restore));
  // Asked for the first adapter while the sole line is the second's restore: counting a restore as
  // a backup would give 1 here.
  EXPECT_EQ(0, history_backup_owner(digest, first, owner, why, sizeof why));
  ASSERT_EQ(0, history_append(entry));
  EXPECT_EQ(1, history_backup_owner(digest, second, owner, why, sizeof why));
  EXPECT_EQ(0, std::memcmp(first, owner, ADDRESS_LENGTH));
  // The first adapter's own backup, and bytes the history never saw.
  EXPECT_EQ(0, history_backup_owner(digest, first, owner, why, sizeof why));
  uint8_t other[SHA256_LENGTH];
  backup_sha256(ABC, 2, other);
  EXPECT_EQ(0, history_backup_owner(other, second, owner, why, sizeof why));
  // Bytes saved from both adapters are each one's own.
  history_entry also = backup_entry(digest);
  std::memcpy(also.address, second, ADDRESS_LENGTH);
  ASSERT_EQ(0, history_append(also));
  // The same question gave 1 before this line was added: an adapter's own backup outweighs the
  // earlier one of the other adapter.
  EXPECT_EQ(0, history_backup_owner(digest, second, owner, why, sizeof why));

  // A history that is not ours cannot tell.
  ASSERT_EQ(0, chown(history().c_str(), 4242, 4242));
  EXPECT_EQ(-1, history_backup_owner(digest, second, owner, why, sizeof why));
  EXPECT_STREQ("wrong owner (user 4242)", why);
}

}  // namespace
