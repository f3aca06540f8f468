// Upgrading out-of-date devices end to end: the lines and status the user
// sees, and each simulated device's state afterwards, in success and in
// every failure a device can cause.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "common/common.h"
#include "e2e_support.h"
#include "support/stamped_pib.h"

namespace {

// Upgrades simulated devices and compares the tool's lines and status with what the simulator
// reports once it is stopped. Success is judged by build, restarts, firmware hash and the PIBs the
// device ends up with; failure by whether the device was left alone or had its user PIB backed up
// first. Faults are tied to the number of a request, so the tables depend on the order in which
// the tool sends its requests. Tests that loop over several networks call TearDown and SetUp
// themselves between passes.
const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";

// Reads the PIB's own length field, bytes 4 and 5 with the low byte first: E0 2E gives 0x2EE0, or
// 12000. The vector must hold at least six bytes, as nothing checks that here.
uint16_t pib_length(const std::vector<uint8_t> &pib) { return get_le16(pib.data(), 4); }

class Upgrade : public NetworkTest {};

TEST_F(Upgrade, AnOutOfDateDeviceIsUpgradedThroughItsThreeRestarts) {
  add_link(0);
  // Build 4234 is one below the 4235 in the NVM file, the nearest a device can come and still be
  // out of date.
  start_sim(0, devices_json({device_json(A, 4234, "\"restart_ms\": 400")}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;

  nlohmann::json device = stop_sim(0)["devices"][0];
  EXPECT_EQ(4235, device["build"]);
  // One restart each after the factory defaults, the keyed flash of the factory PIB and the flash
  // of the user PIB.
  EXPECT_EQ(3, device["restarts"]);
  EXPECT_EQ(read_file(nvm_path).size(), device["firmware_length"]);
  EXPECT_EQ(sha256_of_file(nvm_path), device["firmware_sha256"]);

  std::vector<uint8_t> user = read_file(work + "/pib-variant1.pib");
  std::vector<uint8_t> factory = read_file(work + "/factory-variant1.pib");
  // The device keeps the PIBs it served, at their own length, stamped.
  ASSERT_EQ(pib_length(user), user.size());
  ASSERT_EQ(pib_length(factory), factory.size());
  // The tool stamps the PIB before writing it back, so the device's copy is compared with the
  // stamped file and not with the plain one.
  EXPECT_TRUE(same_bytes(stamped_pib(1, user),
                         read_file(work + "/" + device["user_pib"].get<std::string>())));
  EXPECT_TRUE(same_bytes(stamped_pib(1, factory),
                         read_file(work + "/" + device["factory_pib"].get<std::string>())));
  // Sixteen bytes as two digits each, fifteen colons between them and the closing null: 32 + 15 +
  // 1 = 48.
  char key[48];
  // The key the device must have been given is the 16 bytes from offset 18 of the factory PIB.
  hex_text(factory.data() + 18, 16, key, sizeof key);
  std::string key_text(key);
  // std::remove only moves the kept characters forward, and erase then cuts the tail, leaving 32
  // digits in the form the report uses.
  key_text.erase(std::remove(key_text.begin(), key_text.end(), ':'), key_text.end());
  // get<std::string> throws on a JSON value that is not a string, so the type is looked at first
  // and a missing key fails in the comparison below.
  std::string given = device["key"].is_string() ? device["key"].get<std::string>() : "";
  std::transform(given.begin(), given.end(), given.begin(), ::toupper);
  EXPECT_EQ(key_text, given);
  // The backup must hold the PIB as the device served it, without the stamp that the device's
  // final copy carries.
  expect_backup_of(A, std::vector<uint8_t>(user.begin(), user.begin() + pib_length(user)));
}

TEST_F(Upgrade, TheSecondVariantIsStampedAsItself) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 100, "\"pib_variant\": 2, \"restart_ms\": 400")}));
  tool_run run = run_tool({"-q", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ(0, run.status);
  nlohmann::json device = stop_sim(0)["devices"][0];
  // The expected bytes are made from variant 2's own file with its own number, so a tool that
  // treated the device as variant 1 would fail here.
  EXPECT_TRUE(same_bytes(stamped_pib(2, read_file(work + "/pib-variant2.pib")),
                         read_file(work + "/" + device["user_pib"].get<std::string>())));
}

TEST_F(Upgrade, AMixedNetworkGivesStatus2) {
  add_link(0);
  // B is at exactly the file's build, which must count as current: it gets no restart, and its
  // presence turns the status from 0 into 2.
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 400"), device_json(B, 4235)}));
  tool_run run = run_tool({"-q", "-N", nvm_path});
  EXPECT_EQ("Current 1 Upgraded 1\n", run.out);
  EXPECT_EQ(2, run.status);
  nlohmann::json report = stop_sim(0);
  EXPECT_EQ(4235, report["devices"][0]["build"]);
  EXPECT_EQ(0, report["devices"][1]["restarts"]);
}

TEST_F(Upgrade, ABootLoaderAnsweringAfterEachRestartIsWaitedOut) {
  for (int boot_loader_ms : {100, 500}) {
    SCOPED_TRACE(boot_loader_ms);
    add_link(0);
    start_sim(0, devices_json({device_json(A, 4000,
                                           "\"restart_ms\": 300, \"boot_loader_ms\": " +
                                               std::to_string(boot_loader_ms))}));
    tool_run run = run_tool({"-q", "-N", nvm_path});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
    nlohmann::json device = stop_sim(0)["devices"][0];
    EXPECT_EQ(4235, device["build"]);
    EXPECT_EQ(3, device["restarts"]);
    EXPECT_EQ(sha256_of_file(nvm_path), device["firmware_sha256"]);
    // Only polls met the boot loader: no other request was sent it. A
    // 500 ms boot loader spans two polls after each of the three restarts.
    int met = 0;
    for (const auto &request : device["requests"]) {
      // The simulator marks each request that its boot loader met; the others went to the running
      // firmware and do not matter here.
      if (request["outcome"] != "boot loader") continue;
      EXPECT_EQ("DEVICE_VERSION.REQ", request["request"]);
      ++met;
    }
    // A boot loader of 100 ms may come and go between two polls, so no least count is asked of it.
    // The longer one must be met at least once per restart, or the test would prove nothing.
    if (boot_loader_ms == 500) {
      EXPECT_LE(3, met);
    }
    // GoogleTest calls these once per test, so each pass clears its own network and builds the
    // next. The SetUp after the last pass is matched by the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(Upgrade, AnNvmFileChangedBetweenTwoDevicesEndsTheRunBeforeTheSecond) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 400"),
                             device_json(B, 4000, "\"restart_ms\": 400")}));
  // Taken before the run, because the file on disk is different by the time the device's firmware
  // is compared.
  const std::string original = sha256_of_file(nvm_path);
  // Once the first device's copy is in memory and the device is about to
  // change, the file is written over in place with one image byte changed.
  bool rewritten = false;
  tool_run run = run_tool_watched({"-N", nvm_path}, false, [&](pid_t, const std::string &err) {
    // The callback can be called again with the same text in it. Without the flag a second call
    // would flip the bit back and restore the original file.
    if (rewritten || err.find(" User PIB saved in ") == std::string::npos) return;
    std::vector<uint8_t> bytes = read_file(nvm_path);
    bytes[100] ^= 0x01;
    // Mode r+b writes over the same file without emptying it first, so its length stays the same
    // and one byte differs; wb would cut it to nothing before writing.
    FILE *file = std::fopen(nvm_path.c_str(), "r+b");
    // A failed ASSERT leaves the callback only, not the test. The flag then stays false, and the
    // check after the run reports it.
    ASSERT_NE(nullptr, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    rewritten = true;
  });
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  nlohmann::json report = stop_sim(0);
  // The order in which the two devices are handled is not taken for granted: the one that reached
  // 4235 was first, and the expected lines are built around it.
  bool a_first = report["devices"][0]["build"] == 4235;
  const std::string first = a_first ? A : B;
  const nlohmann::json &upgraded = report["devices"][a_first ? 0 : 1];
  const nlohmann::json &untouched = report["devices"][a_first ? 1 : 0];
  std::vector<std::string> names = backups_of(first);
  ASSERT_EQ(1u, names.size());
  // The whole text is compared, so a line about the second device would fail the test. The run
  // ends on the file's checksum before that device is even called out-of-date.
  EXPECT_EQ("nic1 " + first + " Firmware is out-of-date\n" + "nic1 " + first +
                " User PIB saved in " + work + "/" + names[0] + "\n" + "nic1 " + first +
                " Firmware upgraded to build 4235\n" +
                "plc-upgrade: Bad image checksum: " + nvm_path + " (0)\n",
            run.err);
  // The first device got the file as it was checked; the second was sent
  // nothing after discovery.
  EXPECT_EQ(4235, upgraded["build"]);
  // The device holds the original bytes although the file had changed by the time it finished, so
  // the download came from the copy in memory.
  EXPECT_EQ(original, upgraded["firmware_sha256"]);
  EXPECT_NE(original, sha256_of_file(nvm_path));
  EXPECT_EQ(1u, untouched["requests"].size());
  expect_unchanged(untouched);
}

// One row for every line a device can make the upgrade end with.
class UpgradeFault : public UpgradeFaultTest {};

// These failures come while the user PIB is read or judged, before the factory defaults are
// requested. The false that ends each row stands for that: no change to the device and no backup.
TEST_F(UpgradeFault, UntouchedWhenTheUserPibIsRefused) {
  // 12000 bytes: user PIB reads are READ_MODULE.REQ 1 to 12.
  const fault_case cases[] = {
      {"refused read", fault("refuse", "READ_MODULE", 1, 0x10),
       "plc-upgrade: Device refused request\nplc-upgrade: Can't read User PIB\n", false},
      {"bad checksum", fault("bad_checksum", "READ_MODULE", 3),
       "plc-upgrade: Bad Packet Checksum\nplc-upgrade: Can't read User PIB\n", false},
      {"length echo", fault("bad_length_echo", "READ_MODULE", 1),
       "nic1 " + A + " Data length error\nplc-upgrade: Can't read User PIB\n", false},
      {"offset echo", fault("bad_offset_echo", "READ_MODULE", 2),
       "nic1 " + A + " Data offset error\nplc-upgrade: Can't read User PIB\n", false},
      {"too long", "\"pib_length_field\": 16001",
       "plc-upgrade: Module too large for buffer\nplc-upgrade: Can't read User PIB\n", false},
      {"unknown variant", "\"pib_variant\": 0",
       "plc-upgrade: Device PIB not compatible\nplc-upgrade: This is a simulator build: it knows"
       " only plc-sim's PIBs (see \"Building for real products\" in the operator guide)\n",
       false},
  };
  for (const fault_case &c : cases) {
    run_case(c);
    TearDown();
    SetUp();
  }
}

// A served user PIB that the new firmware cannot take, or that fails its own
// checksum, is no configuration to carry over: the device is left as it is,
// and nothing is saved.
TEST_F(UpgradeFault, UntouchedWhenTheServedUserPibCannotBeCarriedOver) {
  const struct {
    const char *name;
    std::vector<std::pair<size_t, uint8_t>> flips;  // byte, bits XORed into it
    std::string line;
  } cases[] = {
      // Version 4.2, and the same bit of the checksum word: the PIB stays whole.
      {"of another version",
       {{1, 0x01}, {9, 0x01}},
       "plc-upgrade: Device PIB not compatible with New Firmware\n"},
      {"damaged", {{300, 0x40}}, "plc-upgrade: nic1 " + A + " Device PIB damaged\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pib = read_file(work + "/pib-variant1.pib");
    // Bytes 1 and 9 have the same place in their 4-byte words, so flipping one bit in both cancels
    // out in a checksum that XORs the words, and the version is what gets refused. The single flip
    // in byte 300 has no counterpart and shows as damage.
    for (const auto &[at, bits] : c.flips) pib[at] ^= bits;
    // Written and closed before the simulator starts, since the device is told to serve this file
    // by its name in the work folder.
    FILE *file = std::fopen((work + "/served.pib").c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fwrite(pib.data(), 1, pib.size(), file);
    std::fclose(file);
    add_link(0);
    start_sim(0, devices_json({device_json(A, 4000, "\"user_pib\": \"served.pib\"")}));
    tool_run run = run_tool({"-N", nvm_path});
    EXPECT_EQ(1, run.status);
    // The check of the build comes first, so its line is printed even though the PIB is then
    // refused; no line about a saved PIB may follow.
    EXPECT_EQ("nic1 " + A + " Firmware is out-of-date\n" + c.line, run.err);
    EXPECT_TRUE(backups_of(A).empty());
    expect_unchanged(stop_sim(0)["devices"][0]);
    TearDown();
    SetUp();
  }
}

// The numbers follow the tool's order of work. User PIB reads take READ_MODULE 1 to 12, so 13 is
// the first read of the factory PIB. Version request 3 follows the factory defaults, 4 the keyed
// flash and 5 the user PIB's flash. By then the user PIB has been saved, which the true in each
// row stands for. A flash that is confirmed but has no effect must still end the run with an
// error.
TEST_F(UpgradeFault, BackedUpWhenTheDeviceFailsAfterItWasChanged) {
  const fault_case cases[] = {
      {"factory read refused", fault("refuse", "READ_MODULE", 13, 0x10),
       "plc-upgrade: Device refused request\nplc-upgrade: Can't read Factory PIB\n", true},
      {"write refused", fault("refuse", "WRITE_MODULE", 1, 0x14),
       "plc-upgrade: Device refused request\n", true},
      {"write length echo", fault("bad_length_echo", "WRITE_MODULE", 3),
       "plc-upgrade: Data length error\n", true},
      {"write offset echo", fault("bad_offset_echo", "WRITE_MODULE", 4),
       "plc-upgrade: Data offset error\n", true},
      {"write confirm lost", fault("drop_confirm", "WRITE_MODULE", 2),
       "plc-upgrade: Read timeout or network error\n", true},
      {"keyed flash refused", fault("refuse", "KEYED_FLASH", 1, 0x48),
       "nic1 " + A + " DAC Mismatch (0x48): Device refused request\n" +
           "plc-upgrade: Can't flash Factory PIB\n",
       true},
      {"keyed flash unconfirmed", fault("drop_confirm", "KEYED_FLASH", 1),
       "plc-upgrade: Read timeout or network error\nplc-upgrade: Can't flash Factory PIB\n", true},
      {"flash refused", fault("refuse", "FLASH_MODULE", 1, 0x44),
       "nic1 " + A + " Bad PIB Checksum (0x44): Device refused request\n" +
           "plc-upgrade: Can't flash User PIB\n",
       true},
      {"user PIB flash that did not take", fault("no_effect", "FLASH_MODULE", 1),
       "plc-upgrade: User PIB not restored\n", true},
      // Version requests answered: discovery, the check, then one after
      // each restart.
      {"refused start after the factory defaults", fault("refuse", "DEVICE_VERSION", 3, 1),
       "nic1 " + A + " Failure (0x01): Device will not start\nplc-upgrade: Device did not Start\n",
       true},
      {"refused start after the user PIB's flash", fault("refuse", "DEVICE_VERSION", 5, 1),
       "nic1 " + A + " Failure (0x01): Device will not start\nplc-upgrade: Device did not Start\n",
       true},
  };
  for (const fault_case &c : cases) {
    run_case(c);
    TearDown();
    SetUp();
  }
}

TEST_F(UpgradeFault, ARefusedVersionConfirmEndsTheCheck) {
  add_link(0);
  // The first DEVICE_VERSION.REQ is discovery; the second is the check's.
  start_sim(0, devices_json({device_json(A, 4000, fault("refuse", "DEVICE_VERSION", 2, 1))}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(1, run.status);
  // The same refusal after a restart ends in "Device did not Start". Here it comes before the
  // build is known, so the device is reported as not connected and no out-of-date line appears.
  EXPECT_EQ("nic1 " + A + " Failure (0x01): Device will not start\n" + "plc-upgrade: nic1 " + A +
                " Device not connected\n",
            run.err);
}

}  // namespace
