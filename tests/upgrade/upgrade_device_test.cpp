#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim_network.h"
#include "support/stamped_pib.h"

namespace {

using namespace sim_network;

const std::string DEVICE = "nic1 00:B0:52:11:22:01 ";
// The line after "Device PIB not compatible" in a build that knows only the
// simulator's PIB variants, as the tests are built.
const std::string SIMULATOR_BUILD_NOTE =
    "This is a simulator build: it knows only plc-sim's PIBs"
    " (see \"Building for real products\" in the operator guide)";
// The one backup file in the working directory holds `pib`, readable by its
// owner alone.
void expect_backup_of(const std::vector<uint8_t> &pib) {
  std::vector<std::string> names = backup_files();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(pib, file_bytes(names[0]));
  struct stat status;
  ASSERT_EQ(0, stat(names[0].c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

// Backups are named by their full path in the state folder.
const std::string BACKUP_LINE =
    literal(DEVICE) + "User PIB saved in /[^\n]*/00B052112201-20261214T1015[0-9]{2}Z\\.pib\n";
// After a fault that left the device changed: where its configuration is, and
// the two ways on.
const std::string BACKUP_PATH = "/[^\n]*/00B052112201-[0-9TZ]+\\.pib";
const std::string NOTE_LINE = literal(DEVICE) + "configuration saved in " + BACKUP_PATH +
                              "; run plc-upgrade again to finish, or plcctl restore " +
                              BACKUP_PATH + "\n";

class UpgradeDevice : public SimNetworkTest {};

TEST_F(UpgradeDevice, BringsTheDeviceToTheNewFirmwareWithItsOwnStampedPib) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    tally_.upgraded = 0;
    links["eth0"].clear();
    for (const std::string &name : backup_files()) std::filesystem::remove(name);
    sim_device &device = add_device(out_of_date_device(0x01, variant));
    std::vector<uint8_t> user = sim_reference_pib(variant);
    std::vector<uint8_t> factory = sim_factory_pib(variant);
    ASSERT_NE(user.size(), factory.size());
    std::memset(context_.key, 0xA5, sizeof context_.key);  // plays no part

    std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });

    std::vector<std::string> names = backup_files();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(DEVICE + "Firmware is out-of-date\n" + DEVICE + "User PIB saved in " +
                  directory.path() + "/" + names[0] + "\n" + DEVICE +
                  "Firmware upgraded to build 4235\n",
              lines);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        DEVICE + "User PIB saved in " + directory.path() + "/" + names[0] + "\n", BACKUP_LINE));
    expect_backup_of(user);
    EXPECT_EQ(1, tally_.upgraded);
    EXPECT_EQ(0, tally_.current);

    EXPECT_EQ(nvm_bytes, device.firmware);
    EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
    EXPECT_EQ(3u, device.restart_count);
    // Each PIB is the one served, at its own length, stamped for its variant.
    EXPECT_TRUE(same_bytes(stamped_pib(variant, user), device.user_pib));
    EXPECT_TRUE(same_bytes(stamped_pib(variant, factory), device.factory_pib));
    EXPECT_EQ(std::vector<uint8_t>(&factory[PIB_KEY_OFFSET], &factory[PIB_KEY_OFFSET + 16]),
              device.key_given);
    EXPECT_EQ(0, record->changes_before_backup);
  }
}

TEST_F(UpgradeDevice, SendsEachModuleWholeInTheOrderOfTheSteps) {
  sim_device &device = add_device(out_of_date_device(0x01));
  error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  const std::vector<std::string> expected = {
      "DEVICE_VERSION.REQ",  // discovery, then the check's wait
      "DEVICE_ATTRIBUTES.REQ",
      "READ_MODULE.REQ 2",  // the user PIB
      "FACTORY_DEFAULTS.REQ",
      "DEVICE_VERSION.REQ",  // gone silent, answering again
      "READ_MODULE.REQ 2",   // the factory PIB
      "WRITE_MODULE.REQ 1",  // the NVM file
      "WRITE_MODULE.REQ 2",  // the factory PIB
      "KEYED_FLASH.REQ",       "DEVICE_VERSION.REQ",
      "WRITE_MODULE.REQ 2",  // the user PIB
      "FLASH_MODULE.REQ 2",    "DEVICE_VERSION.REQ",
      "READ_MODULE.REQ 2",      // the user PIB read back
      "DEVICE_ATTRIBUTES.REQ",  // the new build, verified
  };
  EXPECT_EQ(expected, steps_of(device));

  // Each download covers exactly its module: the file, then each PIB with
  // its own length.
  std::vector<std::pair<int, int64_t>> downloads;
  for (const sim_request &request : device.requests) {
    if (request.mmtype != WRITE_MODULE_REQ) continue;
    if (request.offset == 0) downloads.push_back({request.module, 0});
    downloads.back().second += request.length;
  }
  const std::vector<std::pair<int, int64_t>> modules = {
      {1, static_cast<int64_t>(nvm_bytes.size())},
      {2, static_cast<int64_t>(sim_factory_pib(1).size())},
      {2, static_cast<int64_t>(sim_reference_pib(1).size())}};
  EXPECT_EQ(modules, downloads);
}

// One line a device can cause during its upgrade: what the device does, the
// lines that end the run, and whether the device had been changed by then.
struct fault_row {
  const char *name;
  std::function<void(sim_device &)> spoil;
  std::vector<std::string> lines;
  bool changed;
};

sim_fault fault(sim_fault_kind kind, uint16_t request, uint32_t nth, uint8_t status = 0) {
  return {kind, request, nth, status};
}

// With the reference PIBs of variant 1 and a 3000-byte NVM file: the user PIB
// is read in requests 1 to 12 and the factory PIB in 13 to 24; the downloads
// are writes 1 to 3 (the file), 4 to 15 (factory PIB) and 16 to 27 (user PIB).
std::vector<fault_row> fault_rows() {
  using k = sim_fault_kind;
  auto add = [](sim_fault f) { return [f](sim_device &d) { d.faults.push_back(f); }; };
  const std::string tool = "plc-upgrade: ";
  return {
      {"user PIB read refused",
       add(fault(k::refuse, READ_MODULE_REQ, 1, 0x14)),
       {tool + "Device refused request", tool + "Can't read User PIB"},
       false},
      {"user PIB chunk with a bad checksum",
       add(fault(k::bad_checksum, READ_MODULE_REQ, 2)),
       {tool + "Bad Packet Checksum", tool + "Can't read User PIB"},
       false},
      {"user PIB length echo",
       add(fault(k::bad_length_echo, READ_MODULE_REQ, 1)),
       {DEVICE + "Data length error", tool + "Can't read User PIB"},
       false},
      {"user PIB offset echo",
       add(fault(k::bad_offset_echo, READ_MODULE_REQ, 3)),
       {DEVICE + "Data offset error", tool + "Can't read User PIB"},
       false},
      {"user PIB chunk unconfirmed",
       add(fault(k::drop_confirm, READ_MODULE_REQ, 12)),
       {tool + "Read timeout or network error", tool + "Can't read User PIB"},
       false},
      {"user PIB of length 0",
       [](sim_device &d) { d.pib_length_field = 0; },
       {tool + "Can't read User PIB"},
       false},
      {"user PIB too long for the buffer",
       [](sim_device &d) { d.pib_length_field = 16001; },
       {tool + "Module too large for buffer", tool + "Can't read User PIB"},
       false},
      {"user PIB too short for its own length",
       [](sim_device &d) { d.pib_length_field = 3; },
       {tool + "Can't read User PIB"},
       false},
      {"user PIB of version 4.2",
       [](sim_device &d) {
         d.user_pib[1] = 2;
         renew_checksum(d.user_pib);
       },
       {tool + "Device PIB not compatible with New Firmware"},
       false},
      {"user PIB of version 3.3",
       [](sim_device &d) {
         d.user_pib[0] = 3;
         renew_checksum(d.user_pib);
       },
       {tool + "Device PIB not compatible with New Firmware"},
       false},
      {"user PIB of neither variant",
       [](sim_device &d) { d.user_pib = sim_reference_pib(0); },
       {tool + "Device PIB not compatible", tool + SIMULATOR_BUILD_NOTE},
       false},
      {"user PIB served with a bad checksum",
       [](sim_device &d) { d.user_pib[200] ^= 0x01; },
       {tool + DEVICE + "Device PIB damaged"},
       false},
      {"factory defaults refused",
       add(fault(k::refuse, FACTORY_DEFAULTS_REQ, 1, 0x01)),
       {DEVICE + "Failure (0x01): Device refused request", tool + "Device did not Reset"},
       true},
      {"never silent",
       [](sim_device &d) { d.never_silent = true; },
       {tool + "Device did not Reset"},
       true},
      {"never back",
       [](sim_device &d) { d.never_return = true; },
       {tool + "Device did not Start"},
       true},
      {"factory PIB read refused",
       add(fault(k::refuse, READ_MODULE_REQ, 13, 0x14)),
       {tool + "Device refused request", tool + "Can't read Factory PIB"},
       true},
      {"factory PIB chunk with a bad checksum",
       add(fault(k::bad_checksum, READ_MODULE_REQ, 24)),
       {tool + "Bad Packet Checksum", tool + "Can't read Factory PIB"},
       true},
      {"factory PIB served with a bad checksum",
       [](sim_device &d) { d.factory_pib[200] ^= 0x01; },
       {tool + DEVICE + "Device PIB damaged"},
       true},
      {"factory PIB of neither variant",
       [](sim_device &d) { d.factory_pib = sim_factory_pib(0); },
       {tool + "Device PIB not compatible", tool + SIMULATOR_BUILD_NOTE},
       true},
      {"firmware chunk refused",
       add(fault(k::refuse, WRITE_MODULE_REQ, 1, 0x14)),
       {tool + "Device refused request"},
       true},
      {"firmware length echo",
       add(fault(k::bad_length_echo, WRITE_MODULE_REQ, 2)),
       {tool + "Data length error"},
       true},
      {"firmware offset echo",
       add(fault(k::bad_offset_echo, WRITE_MODULE_REQ, 3)),
       {tool + "Data offset error"},
       true},
      {"firmware chunk unconfirmed",
       add(fault(k::drop_confirm, WRITE_MODULE_REQ, 3)),
       {tool + "Read timeout or network error"},
       true},
      {"factory PIB chunk refused",
       add(fault(k::refuse, WRITE_MODULE_REQ, 4, 0x14)),
       {tool + "Device refused request"},
       true},
      {"keyed flash refused",
       add(fault(k::refuse, KEYED_FLASH_REQ, 1, 0x24)),
       {DEVICE + "Invalid PIB (0x24): Device refused request", tool + "Can't flash Factory PIB"},
       true},
      {"keyed flash unconfirmed",
       add(fault(k::drop_confirm, KEYED_FLASH_REQ, 1)),
       {tool + "Read timeout or network error", tool + "Can't flash Factory PIB"},
       true},
      {"user PIB chunk refused",
       add(fault(k::refuse, WRITE_MODULE_REQ, 16, 0x14)),
       {tool + "Device refused request"},
       true},
      {"user PIB flash refused",
       add(fault(k::refuse, FLASH_MODULE_REQ, 1, 0x44)),
       {DEVICE + "Bad PIB Checksum (0x44): Device refused request", tool + "Can't flash User PIB"},
       true},
      {"user PIB flash unconfirmed",
       add(fault(k::drop_confirm, FLASH_MODULE_REQ, 1)),
       {tool + "Read timeout or network error", tool + "Can't flash User PIB"},
       true},
      {"user PIB flash that did not take",
       add(fault(k::no_effect, FLASH_MODULE_REQ, 1)),
       {tool + "User PIB not restored"},
       true},
  };
}

class UpgradeDeviceDeathTest : public SimNetworkTest {};

TEST_F(UpgradeDeviceDeathTest, EndsTheRunAtTheFirstFaultAndNeverLosesTheUserPib) {
  context_.retry_count = 5;
  std::string base = directory.path();
  int row_number = 0;
  for (const fault_row &row : fault_rows()) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row's backup.
    std::string row_directory = base + "/row" + std::to_string(++row_number);
    ASSERT_EQ(0, mkdir(row_directory.c_str(), 0700));
    enter_folder(row_directory);
    *record = {};
    links["eth0"].clear();
    row.spoil(add_device(out_of_date_device(0x01)));

    std::string pattern = "^" + literal(DEVICE + "Firmware is out-of-date\n");
    if (row.changed) pattern += BACKUP_LINE;
    for (const std::string &line : row.lines) pattern += literal(line + "\n");
    if (row.changed) pattern += NOTE_LINE;
    EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
                pattern + "$");

    EXPECT_EQ(0, record->changes_before_backup);
    if (row.changed) {
      EXPECT_LT(0, record->changing_requests);
      expect_backup_of(sim_reference_pib(1));
    } else {
      EXPECT_EQ(0, record->changing_requests);
      EXPECT_TRUE(backup_files().empty());
    }
  }
}

TEST_F(UpgradeDeviceDeathTest, ALinkThatStopsSendingAfterTheBackupLeavesIt) {
  // Every send fails from the request after the `nth` request of type
  // `after` on. The counts are those of fault_rows().
  const std::string send_failed = "plc-upgrade: (.+: )?Send timeout or network error\n";
  const struct {
    const char *name;
    uint16_t after;
    int nth;
    std::string lines;
    bool changed;
  } rows[] = {
      {"factory defaults", READ_MODULE_REQ, 12,
       send_failed + "plc-upgrade: Can't restore factory defaults\n", false},
      {"reset poll", FACTORY_DEFAULTS_REQ, 1, send_failed + "plc-upgrade: Device did not Reset\n",
       true},
      {"firmware download", READ_MODULE_REQ, 24, send_failed, true},
      {"keyed flash", WRITE_MODULE_REQ, 15, send_failed + "plc-upgrade: Can't flash Factory PIB\n",
       true},
      {"user PIB flash", WRITE_MODULE_REQ, 27, send_failed + "plc-upgrade: Can't flash User PIB\n",
       true},
  };
  std::string base = directory.path();
  std::function<void(const std::vector<uint8_t> &)> deliver = fake_pcap::on_send;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string row_directory = base + "/" + row.name;
    ASSERT_EQ(0, mkdir(row_directory.c_str(), 0700));
    enter_folder(row_directory);
    *record = {};
    links["eth0"].clear();
    add_device(out_of_date_device(0x01));
    int seen = 0;
    fake_pcap::on_send = [&](const std::vector<uint8_t> &frame) {
      deliver(frame);
      if (get_le16(frame.data(), MMTYPE_OFFSET) == row.after && ++seen == row.nth)
        fake_pcap::fail_send = true;
    };
    EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
                // Once the backup and its record are written the note follows every
                // fault: the next run finishes the device from them.
                "^" + literal(DEVICE + "Firmware is out-of-date\n") + BACKUP_LINE + row.lines +
                    NOTE_LINE + "$");
    expect_backup_of(sim_reference_pib(1));
    EXPECT_EQ(0, record->changes_before_backup);
    EXPECT_EQ(row.changed, record->changing_requests > 0);
  }
  fake_pcap::on_send = deliver;
}

TEST_F(UpgradeDeviceDeathTest, ABackupThatCannotBeWrittenEndsTheRunBeforeAnyChange) {
  add_device(out_of_date_device(0x01));
  // The state folder is gone: no file can be created in it.
  std::string gone = directory.path() + "/gone";
  ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
  enter_folder(gone);
  ASSERT_EQ(0, rmdir(gone.c_str()));
  EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
              "^" + literal(DEVICE + "Firmware is out-of-date\n") +
                  "plc-upgrade: No such file or directory: Can't save User PIB: " + literal(gone) +
                  "/00B052112201-20261214T1015[0-9]{2}Z\\.pib\n$");
  EXPECT_EQ(0, record->changing_requests);
}

TEST_F(UpgradeDeviceDeathTest, AShortPibNeverTakesBytesAnEarlierDeviceLeft) {
  // A PIB that claims fewer bytes than its own length field needs, or fewer
  // than stamping reads and writes, is refused before the device changes,
  // after a device that left its PIBs in the tool's buffers as when alone.
  const struct {
    int32_t length;
    const char *line;
  } cases[] = {
      {3, "plc-upgrade: Can't read User PIB\n"},
      // Cut short, the rest of the PIB no longer holds its checksum.
      {100, "plc-upgrade: nic1 00:B0:52:11:22:02 Device PIB damaged\n"},
      {11361, "plc-upgrade: nic1 00:B0:52:11:22:02 Device PIB damaged\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    for (bool after_another : {false, true}) {
      links["eth0"].clear();
      if (after_another) {
        add_device(out_of_date_device(0x01));
        error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
        ASSERT_EQ(1, tally_.upgraded);
        tally_.upgraded = 0;
        links["eth0"].clear();
      }
      add_device(out_of_date_device(0x02)).pib_length_field = c.length;
      *record = {};
      EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
                  std::string("^nic1 00:B0:52:11:22:02 Firmware is out-of-date\n") + c.line + "$");
      EXPECT_EQ(0, record->changing_requests);
    }
  }
}

}  // namespace
