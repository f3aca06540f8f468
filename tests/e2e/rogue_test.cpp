// Hostile frames end to end: frames longer than the tool's buffer, runts,
// confirms cut short, a PIB that claims 65535 bytes, more stations than the
// tool lists, and floods of unrelated frames. The tool must cut, refuse or
// ignore each, end with the right line and status, and lose nothing.
#include <algorithm>
#include <regex>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const char *const REQUESTS[] = {"DEVICE_VERSION", "DEVICE_ATTRIBUTES", "READ_MODULE",
                                "WRITE_MODULE",   "FACTORY_DEFAULTS",  "KEYED_FLASH",
                                "FLASH_MODULE"};

class Rogue : public NetworkTest {
 protected:
  // The device was brought to the new firmware, the NVM file's bytes and all.
  void expect_upgraded(const nlohmann::json &device) {
    EXPECT_EQ(4235, device["build"]);
    EXPECT_EQ(3, device["restarts"]);
    EXPECT_EQ(sha256_of_file(nvm_path), device["firmware_sha256"]);
  }
};

TEST_F(Rogue, AnUpgradeWhoseEveryConfirmIsLongerThanTheBufferSucceeds) {
  add_link(0, 9000);
  std::vector<std::string> faults;
  for (const char *request : REQUESTS)
    faults.push_back(fault_object("long_confirm", request, 0, 0, 1600));
  start_sim(0,
            devices_json({device_json(A, 4000, "\"restart_ms\": 400, " + faults_field(faults))}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  expect_upgraded(stop_sim(0)["devices"][0]);
}

TEST_F(Rogue, AConfirmLongerThanTheBufferIsCutToIt) {
  add_link(0, 65535);
  start_sim(0,
            devices_json({device_json(
                A, 4235,
                faults_field({fault_object("long_confirm", "DEVICE_VERSION", 0, 0, 1600),
                              fault_object("long_confirm", "DEVICE_ATTRIBUTES", 0, 0, 65535)}))}));
  tool_run run = run_tool({"-v", "-N", nvm_path});
  EXPECT_EQ("Interface nic1 is plc0\nnic1 " + A + " Firmware is up-to-date\n", run.err);
  EXPECT_EQ(2, run.status);
  // The attributes confirm as the tool holds it: its first 1514 bytes, the
  // padding up to the end of the buffer and not a byte more. (Picked out by
  // hand: std::regex recurses per character and overflows the stack here.)
  std::string dump;
  for (size_t start = 0; start < run.out.size();) {
    size_t end = run.out.find("\n\n", start);
    std::string block = run.out.substr(start, end == std::string::npos ? end : end - start + 1);
    if (block.find("00 B0 52 00 00 0A 88 E1 00 69") == 27) dump = block;
    start = end == std::string::npos ? run.out.size() : end + 2;
  }
  ASSERT_EQ(95, std::count(dump.begin(), dump.end(), '\n')) << dump;
  std::string last = dump.substr(dump.rfind('\n', dump.size() - 2) + 1);
  EXPECT_EQ("000005E0 EE EE EE EE EE EE EE EE EE EE ", last.substr(0, 39));
  EXPECT_NE("EE", last.substr(39, 2));
  EXPECT_EQ(std::string::npos, run.out.find("\n000005F0 "));  // nor of any other frame
}

TEST_F(Rogue, RuntsAreIgnoredWhereverTheToolSkipsFrames) {
  // Runts of each confirm's own first bytes: the bare Ethernet header, the
  // header with the confirm's type, and all but the last byte of the
  // vendor code; before every download chunk's confirm too.
  add_link(0);
  std::vector<std::string> faults;
  for (const char *request : REQUESTS) {
    for (int length : {14, 17, 19})
      faults.push_back(fault_object("runt_before", request, 0, 0, length));
  }
  start_sim(0,
            devices_json({device_json(A, 4000, "\"restart_ms\": 400, " + faults_field(faults))}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  expect_upgraded(stop_sim(0)["devices"][0]);
}

class RogueFault : public UpgradeFaultTest {};

TEST_F(RogueFault, ShortFramesAndALongPibAreRefusedAndNothingIsLost) {
  // The user PIB is read in READ_MODULE.REQ 1 to 12, the factory PIB from 13.
  const fault_case cases[] = {
      {"user PIB chunk cut after its header",
       faults_field({fault_object("cut_confirm", "READ_MODULE", 1, 0, 36)}),
       "plc-upgrade: Bad Packet Checksum\nplc-upgrade: Can't read User PIB\n", false},
      {"user PIB chunk cut inside its length echo",
       faults_field({fault_object("cut_confirm", "READ_MODULE", 2, 0, 27)}),
       "nic1 " + A + " Data length error\nplc-upgrade: Can't read User PIB\n", false},
      {"user PIB claiming 65535 bytes", "\"pib_length_field\": 65535",
       "plc-upgrade: Module too large for buffer\nplc-upgrade: Can't read User PIB\n", false},
      {"factory PIB chunk cut to a runt",
       faults_field({fault_object("cut_confirm", "READ_MODULE", 14, 0, 40)}),
       "plc-upgrade: Bad Packet Checksum\nplc-upgrade: Can't read Factory PIB\n", true},
      {"write confirm cut before its echoes",
       faults_field({fault_object("cut_confirm", "WRITE_MODULE", 2, 0, 23)}),
       "plc-upgrade: Data length error\n", true},
      {"runt taken for a write confirm",
       faults_field({fault_object("runt_before", "WRITE_MODULE", 3, 0, 20)}),
       "plc-upgrade: Data length error\n", true},
  };
  for (const fault_case &c : cases) {
    run_case(c);
    TearDown();
    SetUp();
  }
}

TEST_F(Rogue, OnlyTheFirst255Of300StationsAreHandled) {
  ASSERT_TRUE(write_samples(work + "/small", 64 * 1024));
  add_link(0);
  // One device answering at 00:B0:52:00:10:00 and the 299 addresses after it.
  start_sim(0, devices_json({device_json("00:B0:52:00:10:00", 4300, "\"stations\": 300")}));
  tool_run run = run_tool({"-N", work + "/small/sample.nvm"});
  EXPECT_EQ("Current 255 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);
  // The stations that answered first, the last of them handled first.
  std::string lines;
  for (int i = 254; i >= 0; --i) {
    char line[64];
    std::snprintf(line, sizeof line, "nic1 00:B0:52:00:%02X:%02X Firmware is up-to-date\n",
                  0x10 + (i >> 8), i & 0xFF);
    lines += line;
  }
  EXPECT_EQ(lines, run.err);
  // Discovery, then a version and an attributes request for each of them.
  EXPECT_EQ(1u + 2 * 255, stop_sim(0)["devices"][0]["requests"].size());
}

TEST_F(Rogue, AFloodDoesNotKeepDiscoveryListening) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4235, "\"flood\": {\"every_ms\": 2}")}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ("nic1 " + A + " Firmware is up-to-date\n", run.err);
  EXPECT_EQ("Current 1 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);
  EXPECT_LT(0, stop_sim(0)["devices"][0]["flood_frames"]);
}

TEST_F(Rogue, AFloodWhileTheDeviceAnswersDoesNotStopTheDownload) {
  // Every read skips the flood, each download chunk's too, so the 1 MiB
  // download goes through hundreds of flood frames. The flood stops while
  // the device restarts, which lasts beyond the first poll's read, so the
  // reset is seen.
  add_link(0);
  start_sim(0,
            devices_json({device_json(
                A, 4000,
                "\"restart_ms\": 600, \"flood\": {\"every_ms\": 2, \"during\": [\"normal\"]}")}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  nlohmann::json device = stop_sim(0)["devices"][0];
  expect_upgraded(device);
  EXPECT_LT(0, device["flood_frames"]);
}

TEST_F(Rogue, ABroadcastAndUnrelatedFramesDuringTheDownloadAreSkipped) {
  // Another host's broadcast in front of one chunk's confirm, and an
  // unrelated frame in front of every chunk's confirm, firmware and PIBs.
  add_link(0);
  start_sim(0, devices_json({device_json(
                   A, 4000,
                   "\"restart_ms\": 400, " +
                       faults_field({fault_object("broadcast_before", "WRITE_MODULE", 500),
                                     fault_object("unrelated_before", "WRITE_MODULE", 0)}))}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  expect_upgraded(stop_sim(0)["devices"][0]);
}

TEST_F(Rogue, AFloodThatPausesDuringRestartsLetsTheUpgradeThrough) {
  // Each restart keeps the device silent for a second, under a flood that
  // runs 100 ms of every 500. A poll whose read ends on a flood frame counts
  // as "still there", one that falls in a pause as the silence; the polls
  // after the silence skip the flood to the device's answer.
  add_link(0);
  start_sim(0, devices_json({device_json(
                   A, 4000,
                   "\"restart_ms\": 1000, \"flood\": {\"every_ms\": 5, \"during\": [\"silent\"], "
                   "\"burst_ms\": 100, \"pause_ms\": 400}")}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  nlohmann::json device = stop_sim(0)["devices"][0];
  expect_upgraded(device);
  EXPECT_LT(0, device["flood_frames"]);
}

}  // namespace
