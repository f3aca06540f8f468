// The record of an unfinished upgrade, resuming from it, and the check that
// the new firmware runs before a device counts as upgraded.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim_network.h"
#include "support/stamped_pib.h"

namespace {

using namespace sim_network;

const std::string DEVICE = "nic1 00:B0:52:11:22:01 ";
const char *const RECORD = "00B052112201.resume";
const char *const BACKUP = "00B052112201-20261213T090000Z.pib";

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

class Resume : public SimNetworkTest {
 protected:
  // A device that an earlier run left at its factory defaults, at `build`,
  // with its own PIB in the backup that a record names.
  sim_device &left_at_factory_defaults(uint32_t build) {
    sim_device &device = add_device(out_of_date_device(0x01));
    device.build = build;
    original = device.user_pib;
    device.user_pib = device.factory_pib;
    write_file(BACKUP, original);
    write_text(RECORD, std::string(BACKUP) + "\n");
    return device;
  }
  std::vector<uint8_t> original;
};

TEST_F(Resume, FinishesAnUpgradeFromTheFactoryResetWithTheBackup) {
  sim_device &device = left_at_factory_defaults(4234);
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_); });
  EXPECT_EQ(DEVICE + "Resuming upgrade from " + BACKUP + "\n", lines);
  EXPECT_EQ(1, upgraded_count);
  EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
  EXPECT_EQ(nvm_bytes, device.firmware);
  EXPECT_TRUE(same_bytes(stamped_pib(1, original), device.user_pib));
  const std::vector<std::string> expected = {
      "DEVICE_VERSION.REQ",   "DEVICE_ATTRIBUTES.REQ",
      "FACTORY_DEFAULTS.REQ",  // neither the present PIB read nor a second backup
      "DEVICE_VERSION.REQ",   "READ_MODULE.REQ 2",     "WRITE_MODULE.REQ 1", "WRITE_MODULE.REQ 2",
      "KEYED_FLASH.REQ",      "DEVICE_VERSION.REQ",    "WRITE_MODULE.REQ 2", "FLASH_MODULE.REQ 2",
      "DEVICE_VERSION.REQ",   "DEVICE_ATTRIBUTES.REQ",
  };
  EXPECT_EQ(expected, steps_of(device));
  EXPECT_EQ(std::vector<std::string>{BACKUP}, backup_files());
  EXPECT_NE(0, access(RECORD, F_OK));
}

TEST_F(Resume, GivesADeviceOnTheNewFirmwareOnlyItsUserPib) {
  sim_device &device = left_at_factory_defaults(4235);
  std::vector<uint8_t> firmware = device.firmware;
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_); });
  EXPECT_EQ(DEVICE + "Resuming upgrade from " + BACKUP + "\n", lines);
  EXPECT_EQ(1, upgraded_count);
  EXPECT_EQ(0, current_count);
  EXPECT_EQ(firmware, device.firmware);
  EXPECT_TRUE(same_bytes(stamped_pib(1, original), device.user_pib));
  const std::vector<std::string> expected = {
      "DEVICE_VERSION.REQ", "DEVICE_ATTRIBUTES.REQ", "WRITE_MODULE.REQ 2",
      "FLASH_MODULE.REQ 2", "DEVICE_VERSION.REQ",    "DEVICE_ATTRIBUTES.REQ",
  };
  EXPECT_EQ(expected, steps_of(device));
  EXPECT_NE(0, access(RECORD, F_OK));
}

TEST_F(Resume, RecordsTheBackupBeforeTheFactoryResetAndRemovesItOnceVerified) {
  sim_device &device = add_device(out_of_date_device(0x01));
  std::string recorded;
  std::function<void(const std::vector<uint8_t> &)> deliver = fake_pcap::on_send;
  fake_pcap::on_send = [&](const std::vector<uint8_t> &frame) {
    if (get_le16(frame.data(), MMTYPE_OFFSET) == FACTORY_DEFAULTS_REQ) {
      std::ifstream record(RECORD);
      std::getline(record, recorded);
    }
    deliver(frame);
  };
  error_lines([&] { upgrade_all_interfaces(&context_); });
  fake_pcap::on_send = deliver;
  std::vector<std::string> names = backup_files();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(names[0], recorded);
  EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
  EXPECT_NE(0, access(RECORD, F_OK));
}

class ResumeDeathTest : public Resume {};

TEST_F(ResumeDeathTest, AFirmwareThatDidNotTakeKeepsTheRecord) {
  add_device(out_of_date_device(0x01)).new_build = 4234;
  EXPECT_EXIT(upgrade_all_interfaces(&context_), testing::ExitedWithCode(1),
              "User PIB saved in .*\nplc-upgrade: Firmware not updated\n$");
  std::vector<std::string> names = backup_files();
  ASSERT_EQ(1u, names.size());
  std::ifstream record(RECORD);
  std::string recorded;
  std::getline(record, recorded);
  EXPECT_EQ(names[0], recorded);
}

TEST_F(ResumeDeathTest, ABackupThatCannotServeEndsTheRunBeforeAnyChange) {
  std::vector<uint8_t> user = sim_reference_pib(1);
  std::vector<uint8_t> cut(user.begin(), user.end() - 1);
  std::vector<uint8_t> unknown = sim_reference_pib(0);
  std::vector<uint8_t> old_version = user;
  old_version[PIB_VERSION_OFFSET + 1] = 2;
  const struct {
    const char *name;
    std::string record;
    const std::vector<uint8_t> *backup;  // null: no backup file
    std::string line;
  } rows[] = {
      {"missing", std::string(BACKUP) + "\n", nullptr,
       "No such file or directory: Can't resume from " + std::string(BACKUP)},
      {"cut short", std::string(BACKUP) + "\n", &cut, "Can't resume from " + std::string(BACKUP)},
      {"no variant", std::string(BACKUP) + "\n", &unknown,
       "Can't resume from " + std::string(BACKUP)},
      {"old version", std::string(BACKUP) + "\n", &old_version,
       "Can't resume from " + std::string(BACKUP)},
      {"a path", "../elsewhere.pib\n", &user,
       "Invalid argument: Can't resume from " + std::string(RECORD)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    links["eth0"].clear();
    *record = {};
    add_device(out_of_date_device(0x01));
    std::remove(BACKUP);
    if (row.backup) write_file(BACKUP, *row.backup);
    write_text(RECORD, row.record);
    // A record that names a backup is announced before the backup is read.
    std::string announced = row.record == std::string(BACKUP) + "\n"
                                ? DEVICE + "Resuming upgrade from " + BACKUP + "\n"
                                : "";
    EXPECT_EXIT(upgrade_all_interfaces(&context_), testing::ExitedWithCode(1),
                "^" + literal(announced + "plc-upgrade: " + row.line + "\n") + "$");
    EXPECT_EQ(0, record->changing_requests);
  }
}

}  // namespace
