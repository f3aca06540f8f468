// The record of an unfinished upgrade, resuming from it, and the check that
// the new firmware runs before a device counts as upgraded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_network.h"
#include "support/stamped_pib.h"
#include "upgrade/record.h"

namespace {

using namespace sim_network;

// The start of each line about the test's device. These lines say nic1 where the history says
// eth0.
const std::string DEVICE = "nic1 00:B0:52:11:22:01 ";
// The name is made from the device's address alone, so an adapter has at most one record.
const char *const RECORD = "00B052112201.resume";
// Dated a day before the simulated time, so a backup made during a test,
// 00B052112201-20261214T101500Z.pib, can't collide with it.
const char *const BACKUP = "00B052112201-20261213T090000Z.pib";

// Build 4235 is the dividing line. Below it the firmware still has to be written, with or without
// a record; at 4235 a record means that only the user's PIB is still to be put back. The row with
// 0xFFFFFFFF shows that builds compare as unsigned: as a signed number it would be -1 and count as
// old.
TEST(PlanUpgrade, FollowsTheBuildAndTheRecord) {
  const struct {
    uint32_t build;
    bool has_record;
    upgrade_plan plan;
  } cases[] = {
      {0, false, PLAN_UPGRADE},           {4234, false, PLAN_UPGRADE},
      {4235, false, PLAN_CURRENT},        {0xFFFFFFFF, false, PLAN_CURRENT},
      {4234, true, PLAN_RESUME_UPGRADE},  {0, true, PLAN_RESUME_UPGRADE},
      {4235, true, PLAN_RESUME_USER_PIB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.build << " " << c.has_record);
    EXPECT_EQ(c.plan, plan_upgrade(c.build, c.has_record));
  }
}

void write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string &name, const std::string &text) {
  std::ofstream(name, std::ios::binary) << text;
}

// A record's text as a run writes it, naming `name` that holds `bytes`.
std::string record_text(const std::string &name, const std::vector<uint8_t> &bytes) {
  // A record has two lines: the backup's name, then the SHA-256 of its bytes as 64 hex digits. The
  // digest is what ties the record to those bytes, so other contents under the same name don't
  // match.
  uint8_t digest[SHA256_LENGTH];
  char text[SHA256_TEXT_SIZE];
  return name + "\n" + sha256_text(backup_sha256(bytes.data(), bytes.size(), digest), text) + "\n";
}

class Resume : public SimNetworkTest {
 protected:
  // The full path of `name` in the state folder, as lines name it.
  std::string in_state(const std::string &name) const { return directory.path() + "/" + name; }

  // A device that an earlier run left at its factory defaults, at `build`,
  // with its own PIB in the backup that a record names.
  sim_device &left_at_factory_defaults(uint32_t build) {
    sim_device &device = add_device(out_of_date_device(0x01));
    device.build = build;
    // Must be taken before the factory PIB replaces it. The backup and the record's digest are
    // both made from this copy, and the tests compare the final PIB with its stamped form.
    original = device.user_pib;
    device.user_pib = device.factory_pib;
    write_file(BACKUP, original);
    write_text(RECORD, record_text(BACKUP, original));
    return device;
  }
  // Empty until left_at_factory_defaults has run.
  std::vector<uint8_t> original;
};

TEST_F(Resume, FinishesAnUpgradeFromTheFactoryResetWithTheBackup) {
  sim_device &device = left_at_factory_defaults(4234);
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ(DEVICE + "Resuming upgrade from " + in_state(BACKUP) + "\n" + DEVICE +
                "Firmware upgraded to build 4235\n",
            lines);
  EXPECT_EQ(1, tally_.upgraded);
  EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
  EXPECT_EQ(nvm_bytes, device.firmware);
  // The user's PIB goes back in stamped form, so comparing with the bytes of the backup itself
  // would fail.
  EXPECT_TRUE(same_bytes(stamped_pib(1, original), device.user_pib));
  // The upgrade starts again from the reset, although the device is already at its factory
  // defaults. Module 1 is the firmware and module 2 the PIB: both are written before the keyed
  // flash, and the user's PIB follows in a second write and flash. The last three requests check
  // the result before the device counts as upgraded.
  const std::vector<std::string> expected = {
      "DEVICE_VERSION.REQ",   "DEVICE_ATTRIBUTES.REQ",
      "FACTORY_DEFAULTS.REQ",  // neither the present PIB read nor a second backup
      "DEVICE_VERSION.REQ",   "READ_MODULE.REQ 2",     "WRITE_MODULE.REQ 1",
      "WRITE_MODULE.REQ 2",   "KEYED_FLASH.REQ",       "DEVICE_VERSION.REQ",
      "WRITE_MODULE.REQ 2",   "FLASH_MODULE.REQ 2",    "DEVICE_VERSION.REQ",
      "READ_MODULE.REQ 2",    "DEVICE_ATTRIBUTES.REQ",
  };
  EXPECT_EQ(expected, steps_of(device));
  // The backup is kept after success, while the record is removed.
  EXPECT_EQ(std::vector<std::string>{BACKUP}, backup_files());
  EXPECT_NE(0, access(RECORD, F_OK));
}

// The new firmware runs, so the device may have been set up again since the
// record was written: what it holds now is saved before the backup goes on.
TEST_F(Resume, GivesADeviceOnTheNewFirmwareItsUserPibAfterSavingThePresentOne) {
  sim_device &device = left_at_factory_defaults(4235);
  // Both copies are taken before the run: the present PIB must turn up in the new backup, and the
  // firmware must come through unchanged.
  std::vector<uint8_t> present = device.user_pib;
  std::vector<uint8_t> firmware = device.firmware;
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  const std::string saved = "00B052112201-20261214T101500Z.pib";
  EXPECT_EQ(DEVICE + "Resuming upgrade from " + in_state(BACKUP) + "\n" + DEVICE +
                "User PIB saved in " + in_state(saved) + "\n" + DEVICE +
                "Firmware upgraded to build 4235\n",
            lines);
  EXPECT_EQ(present, file_bytes(saved));
  EXPECT_EQ(1, tally_.upgraded);
  // The build was current from the start, but with a record pending the device counts as upgraded
  // and not as current.
  EXPECT_EQ(0, tally_.current);
  EXPECT_EQ(firmware, device.firmware);
  EXPECT_TRUE(same_bytes(stamped_pib(1, original), device.user_pib));
  // There is no factory reset and no write of module 1, because the firmware stays as it is. The
  // first read of module 2 fetches the present PIB for its backup; the second checks what was
  // written.
  const std::vector<std::string> expected = {
      "DEVICE_VERSION.REQ", "DEVICE_ATTRIBUTES.REQ", "READ_MODULE.REQ 2", "WRITE_MODULE.REQ 2",
      "FLASH_MODULE.REQ 2", "DEVICE_VERSION.REQ",    "READ_MODULE.REQ 2", "DEVICE_ATTRIBUTES.REQ",
  };
  EXPECT_EQ(expected, steps_of(device));
  EXPECT_NE(0, access(RECORD, F_OK));
  // The history tells the present PIB's file from the backup put back.
  std::ifstream history("history.jsonl");
  std::vector<nlohmann::json> kept;
  for (std::string line; std::getline(history, line);) kept.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ("before-resume", kept[0]["reason"]);
  EXPECT_EQ(in_state(saved), kept[0]["backup"]);
  EXPECT_EQ(4235, kept[0]["build_before"]);
  EXPECT_EQ("eth0", kept[0]["interface"]);
  EXPECT_EQ("upgrade", kept[1]["event"]);
  EXPECT_EQ("upgraded", kept[1]["outcome"]);
  EXPECT_EQ(in_state(BACKUP), kept[1]["backup"]);
  // Skips the name and its newline, 33 + 1 characters, and takes the 64 hex digits that follow.
  EXPECT_EQ(record_text(BACKUP, original).substr(std::strlen(BACKUP) + 1, 64), kept[1]["sha256"]);
  EXPECT_EQ(4235, kept[1]["build_after"]);
}

TEST_F(Resume, RecordsTheBackupBeforeTheFactoryResetAndRemovesItOnceVerified) {
  sim_device &device = add_device(out_of_date_device(0x01));
  std::string recorded;
  std::function<void(const std::vector<uint8_t> &)> deliver = fake_pcap::on_send;
  // Wraps the hook that delivers frames, so the record is read just as the factory reset goes out
  // and before the device gets it. After the run would be too late, since the record is gone by
  // then.
  fake_pcap::on_send = [&](const std::vector<uint8_t> &frame) {
    if (get_le16(frame.data(), MMTYPE_OFFSET) == FACTORY_DEFAULTS_REQ) {
      std::ifstream record(RECORD);
      std::getline(record, recorded);
    }
    // Each frame has to be passed on, or the device would receive nothing and the upgrade couldn't
    // proceed.
    deliver(frame);
  };
  error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  // The wrapper refers to local variables of this test, so it must not stay installed after they
  // are gone.
  fake_pcap::on_send = deliver;
  std::vector<std::string> names = backup_files();
  ASSERT_EQ(1u, names.size());
  // If no reset was sent, or the record wasn't there yet, recorded is still empty and this check
  // fails.
  EXPECT_EQ(names[0], recorded);
  EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
  EXPECT_NE(0, access(RECORD, F_OK));
}

// A suite of its own with a name ending in DeathTest, because GoogleTest runs such suites before
// the others.
class ResumeDeathTest : public Resume {};

TEST_F(ResumeDeathTest, AFirmwareThatDidNotTakeKeepsTheRecord) {
  // After the flash the device still reports build 4234, as if the old firmware were running.
  add_device(out_of_date_device(0x01)).new_build = 4234;
  EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
              "User PIB saved in .*\nplc-upgrade: Firmware not updated\n" + literal(DEVICE) +
                  "configuration saved in .*; run plc-upgrade again to finish, or plcctl restore "
                  ".*\n$");
  // The run ended in a child process, but its files are still here. The record must name the one
  // backup made, or the next run would have nothing to resume from.
  std::vector<std::string> names = backup_files();
  ASSERT_EQ(1u, names.size());
  std::ifstream record(RECORD);
  std::string recorded;
  std::getline(record, recorded);
  EXPECT_EQ(names[0], recorded);
}

// Whatever a record or its backup holds, or whoever made them, the device is
// left untouched unless both are this device's own, written by us.
TEST_F(ResumeDeathTest, ABackupThatCannotServeEndsTheRunBeforeAnyChange) {
  // The right PIB for this device. A row that uses it as its backup can fail only through the
  // record, a file's type or a file's owner.
  std::vector<uint8_t> user = sim_reference_pib(1);
  std::vector<uint8_t> cut(user.begin(), user.end() - 1);
  std::vector<uint8_t> unknown = sim_reference_pib(0);
  std::vector<uint8_t> old_version = user;
  // Turns version 4.3 into 4.2. The checksum is renewed afterwards, so the version is what is
  // wrong and not the checksum.
  old_version[PIB_VERSION_OFFSET + 1] = 2;
  renew_checksum(old_version);
  std::vector<uint8_t> too_large(16001, 0);
  // Another adapter's configuration, renamed to the name the record gives.
  std::vector<uint8_t> another = sim_reference_pib(1);
  // Changes the key and nothing else, and with its checksum renewed the PIB is whole again. The
  // digest in the record is what shows that it isn't the backup the record was written with.
  another[PIB_KEY_OFFSET] ^= 0x03;
  renew_checksum(another);
  // The record as the run wrote it, bound to the row's own backup.
  const std::string own = "(bound to the row's backup)";
  const std::string other = "00B052112202-20261213T090000Z.pib";
  const std::string elsewhere = directory.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  write_file(elsewhere + "/user.pib", user);
  write_text(elsewhere + "/record", own);
  enum { PLAIN, BACKUP_LINK, RECORD_LINK, BACKUP_OWNER, RECORD_OWNER, RECORD_FIFO };
  const struct {
    const char *name;
    std::string record;
    const std::vector<uint8_t> *backup;  // null: no backup file
    int setup;
    std::string file;  // the file the line names
    std::string why;
  } rows[] = {
      {"missing", own, nullptr, PLAIN, BACKUP, "missing"},
      {"cut short", own, &cut, PLAIN, BACKUP,
       "wrong size: 11999 bytes, but its length field says 12000"},
      {"no variant", own, &unknown, PLAIN, BACKUP, "PIB of no known variant"},
      {"old version", own, &old_version, PLAIN, BACKUP, "not a PIB of version 4.3: version 4.2"},
      {"too large", own, &too_large, PLAIN, BACKUP, "too large: 16001 bytes, at most 16000"},
      {"not the backup it was written with", record_text(BACKUP, user), &another, PLAIN, BACKUP,
       "it is not the backup this record was written with"},
      {"an earlier version's record", std::string(BACKUP) + "\n", &user, PLAIN, BACKUP,
       "it is not the backup this record was written with"},
      {"a digest spoilt", std::string(BACKUP) + "\nfeed\n", &user, PLAIN, RECORD,
       "not a backup's digest"},
      {"a path", "../elsewhere/user.pib\n", &user, PLAIN, RECORD, "not a backup's name"},
      {"another adapter's", other + "\n", &user, PLAIN, RECORD, "not this adapter's"},
      {"CRLF", std::string(BACKUP) + "\r\n", &user, PLAIN, RECORD, "not a backup's name"},
      {"empty", "", &user, PLAIN, RECORD, "not a backup's name"},
      {"backup is a link", own, nullptr, BACKUP_LINK, BACKUP, "not a regular file"},
      {"record is a link", "", &user, RECORD_LINK, RECORD, "not a regular file"},
      {"record is a FIFO", "", &user, RECORD_FIFO, RECORD, "not a regular file"},
      {"backup of another owner", own, &user, BACKUP_OWNER, BACKUP, "wrong owner (user 4242)"},
      {"record of another owner", own, &user, RECORD_OWNER, RECORD, "wrong owner (user 4242)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    links["eth0"].clear();
    *record = {};
    add_device(out_of_date_device(0x01));
    // Files left by the row before must go first. Writing through an old link would change the
    // file in elsewhere, and opening an old FIFO for writing would wait for a reader. Removing a
    // link leaves its target alone.
    std::remove(BACKUP);
    std::remove(RECORD);
    std::remove(other.c_str());
    if (row.backup) write_file(BACKUP, *row.backup);
    // The other adapter's backup exists as well, so the row that names it must fail on the address
    // in the name and not on a missing file.
    if (row.backup) write_file(other, *row.backup);
    if (row.setup == RECORD_LINK) {
      ASSERT_EQ(0, symlink((elsewhere + "/record").c_str(), RECORD));
    } else if (row.setup == RECORD_FIFO) {
      ASSERT_EQ(0, mkfifo(RECORD, 0600));
    } else {
      // The marker in own is replaced here by a record whose digest fits the row's backup, so
      // these rows fail for the reason they name and not on the digest. A row without a backup
      // gets the digest of user.
      write_text(RECORD, row.record == own ? record_text(BACKUP, row.backup ? *row.backup : user)
                                           : row.record);
    }
    if (row.setup == BACKUP_LINK) {
      ASSERT_EQ(0, symlink((elsewhere + "/user.pib").c_str(), BACKUP));
    }
    if (row.setup == BACKUP_OWNER) {
      // Giving a file to another user takes privilege, so without it the test stops here.
      ASSERT_EQ(0, chown(BACKUP, 4242, 4242));
    }
    if (row.setup == RECORD_OWNER) {
      ASSERT_EQ(0, chown(RECORD, 4242, 4242));
    }
    // A record that names a backup is announced before the backup is read.
    std::string announced =
        row.file == BACKUP ? DEVICE + "Resuming upgrade from " + in_state(BACKUP) + "\n" : "";
    // The pattern covers the whole error output, so a line about a saved PIB or a further step
    // would fail the row. The text goes through literal because it contains dots and parentheses,
    // which would otherwise act as pattern characters.
    EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
                "^" +
                    literal(announced + "plc-upgrade: Can't resume from " + in_state(row.file) +
                            ": " + row.why + "\n") +
                    "$");
    EXPECT_EQ(0, record->changing_requests);
  }
}

}  // namespace
