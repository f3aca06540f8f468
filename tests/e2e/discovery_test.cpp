// Finding and checking devices, end to end: what the user sees on each
// stream and the exit status.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "common/common.h"
#include "e2e_support.h"
#include "support/scripted_peer.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";
const std::string C = "00:B0:52:00:00:0C";

class Discovery : public NetworkTest {};

// Status 3 says which of its two reasons it was.
TEST_F(Discovery, NoDeviceAnywhereGivesStatus3) {
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ("plc-upgrade: No Ethernet interface found\n", run.err);
  EXPECT_EQ("Current 0 Upgraded 0\n", run.out);
  EXPECT_EQ(3, run.status);
  add_link(0);
  run = run_tool({"-N", nvm_path});
  EXPECT_EQ("plc-upgrade: No adapter answered\n", run.err);
  EXPECT_EQ("Current 0 Upgraded 0\n", run.out);
  EXPECT_EQ(3, run.status);
  run = run_tool({"-q", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ(3, run.status);
  run = run_plcctl({"backup"});
  EXPECT_EQ("plcctl: No adapter answered\n", run.err);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(3, run.status);
}

TEST_F(Discovery, ADeviceAtTheCurrentBuildIsLeftAlone) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4235)}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ("nic1 " + A + " Firmware is up-to-date\n", run.err);
  EXPECT_EQ("Current 1 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);

  nlohmann::json report = stop_sim(0);
  const auto &device = report["devices"][0];
  EXPECT_EQ(4235, device["build"]);
  EXPECT_EQ(0, device["restarts"]);
  for (const auto &request : device["requests"]) {
    std::string name = request["request"];
    EXPECT_TRUE(name == "DEVICE_VERSION.REQ" || name == "DEVICE_ATTRIBUTES.REQ") << name;
  }
}

TEST_F(Discovery, DevicesAreHandledFromTheLastToAnswerToTheFirst) {
  add_link(0);
  // Each answers a little later than the one before: A, B, C.
  start_sim(0, devices_json({device_json(A, 5000, "\"reply_delay_ms\": 0"),
                             device_json(B, 5000, "\"reply_delay_ms\": 10"),
                             device_json(C, 5000, "\"reply_delay_ms\": 20")}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ("nic1 " + C + " Firmware is up-to-date\n" + "nic1 " + B + " Firmware is up-to-date\n" +
                "nic1 " + A + " Firmware is up-to-date\n",
            run.err);
  EXPECT_EQ("Current 3 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);
}

// The counts are adapters: one that answers twice is checked, and counted,
// once; an out-of-date one is upgraded once.
TEST_F(Discovery, ADeviceThatAnswersTwiceIsCheckedOnce) {
  add_link(0);
  start_sim(0,
            devices_json(
                {device_json(A, 4300, "\"answer_discovery_twice\": true"),
                 device_json(B, 4000, "\"answer_discovery_twice\": true, \"restart_ms\": 300")}));
  tool_run run = run_tool({"-N", nvm_path});
  // The simulator answers for its devices in their order: B last, so first.
  const std::string current = "nic1 " + A + " Firmware is up-to-date\n";
  ASSERT_GT(run.err.size(), current.size());
  size_t split = run.err.size() - current.size();
  EXPECT_EQ(current, run.err.substr(split)) << run.err;
  EXPECT_TRUE(std::regex_match(run.err.substr(0, split), upgraded_lines(B))) << run.err;
  EXPECT_EQ("Current 1 Upgraded 1\n", run.out);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(1u, backups_of(B).size());
  nlohmann::json report = stop_sim(0);
  EXPECT_EQ(3, report["devices"][1]["restarts"]);
}

TEST_F(Discovery, StationsAnsweringFromGroupOrZeroAddressesAreNotHandled) {
  add_link(0);
  const std::vector<std::string> strays = {"FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00",
                                           "01:B0:52:00:00:0C"};
  std::vector<std::string> devices;
  for (const std::string &stray : strays) devices.push_back(device_json(stray, 4000));
  devices.push_back(device_json(A, 4000, "\"restart_ms\": 300"));
  start_sim(0, devices_json(devices));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_TRUE(std::regex_match(run.err, upgraded_lines(A))) << run.err;
  EXPECT_EQ(1u, backups_of(A).size());
  for (const std::string &stray : strays) EXPECT_TRUE(backups_of(stray).empty()) << stray;

  nlohmann::json report = stop_sim(0);
  for (size_t i = 0; i < strays.size(); ++i) {
    SCOPED_TRACE(strays[i]);
    const auto &stray = report["devices"][i];
    // Discovery's request and nothing after it.
    ASSERT_EQ(1u, stray["requests"].size());
    EXPECT_EQ("DEVICE_VERSION.REQ", stray["requests"][0]["request"]);
    EXPECT_EQ(0, stray["restarts"]);
  }
  EXPECT_EQ(4235, report["devices"][3]["build"]);
}

// A made-up station answers discovery and nothing after it: the run waits
// for it as for any adapter, 300 polls, then ends naming it.
TEST_F(Discovery, AStationThatAnswersOnlyDiscoveryIsNamedOnItsFaultLine) {
  add_link(0);
  scripted_peer ghost;
  std::string why;
  const uint8_t *own = nullptr;
  ASSERT_TRUE(ghost.start(
      "dev0",
      [&own](const std::vector<uint8_t> &request) {
        // Only DEVICE_VERSION.REQ (A000) to the local management address.
        static const uint8_t local[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
        std::vector<peer_reply> replies;
        if (request.size() < 60 || get_le16(request.data(), 15) != 0xA000 ||
            std::memcmp(request.data(), local, 6) != 0)
          return replies;
        // Its DEVICE_VERSION.CNF (A001): to the sender, from the station,
        // EtherType 88E1, the vendor code, status 0, a version text.
        std::vector<uint8_t> confirm(128, 0);
        std::memcpy(confirm.data(), request.data() + 6, 6);
        std::memcpy(confirm.data() + 6, own, 6);
        put_be16(confirm.data(), 12, 0x88E1);
        put_le16(confirm.data(), 15, 0xA001);
        confirm[18] = 0xB0;
        confirm[19] = 0x52;
        std::memcpy(confirm.data() + 23, "MAC-GHOST", 9);
        replies.push_back({confirm, 0});
        return replies;
      },
      &why, &far))
      << why;
  own = ghost.address();
  char ghost_text[ADDRESS_TEXT_SIZE];
  hex_text(ghost.address(), 6, ghost_text, sizeof ghost_text);

  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("plc-upgrade: nic1 " + std::string(ghost_text) + " Device not connected\n", run.err);
  // Discovery, then the check's polls: it was waited for, not given up at once.
  EXPECT_GT(ghost.received().size(), 100u);
}

TEST_F(Discovery, InterfacesAreNumberedInListOrder) {
  add_link(0);
  add_link(1);
  start_sim(0, devices_json({device_json(A, 4235)}));
  start_sim(1, devices_json({device_json(B, 4236)}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ("nic1 " + A + " Firmware is up-to-date\nnic2 " + B + " Firmware is up-to-date\n",
            run.err);
  EXPECT_EQ("Current 2 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);
}

// -i: the run works on the interfaces named, by the system's names, and on
// no other; each keeps its number. Asked for one that is not there, it works
// on none. With one adapter at a time or several, alike.
TEST_F(Discovery, DashIWorksOnlyOnTheInterfacesNamed) {
  add_link(0);
  add_link(1);
  const std::string b_current = "nic2 " + B + " Firmware is up-to-date\n";
  const struct {
    std::vector<std::string> options;
    std::string out;
    int status;
    bool a_asked, b_asked;  // whether the adapter behind plc0, plc1 heard from the run
  } cases[] = {
      {{"-i", "plc1"}, "Current 1 Upgraded 0\n", 2, false, true},
      {{"-j", "2", "-i", "plc1"}, "Current 1 Upgraded 0\n", 2, false, true},
      {{"-i", "plc1", "-i", "plc0"}, "Current 1 Upgraded 1\n", 2, true, true},
      {{"-j", "2", "-iplc1", "-i", "plc0"}, "Current 1 Upgraded 1\n", 2, true, true},
      {{"-i", "plc9"}, "Current 0 Upgraded 0\n", 3, false, false},
      {{"-j", "2", "-i", "plc9"}, "Current 0 Upgraded 0\n", 3, false, false},
      {{"-i", "plc0", "-i", "plc9"}, "Current 0 Upgraded 0\n", 3, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // A out of date behind plc0, B current behind plc1.
    start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 300")}));
    start_sim(1, devices_json({device_json(B, 4235)}));
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-N", nvm_path});
    tool_run run = run_tool(arguments);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    if (c.status == 3) {
      EXPECT_EQ("plc-upgrade: No Ethernet interface found\n", run.err);
    } else if (!c.a_asked) {
      EXPECT_EQ(b_current, run.err);
    } else {
      // Two adapters at once may write their lines in either order.
      std::string err = run.err;
      size_t at = err.find(b_current);
      ASSERT_NE(std::string::npos, at) << err;
      err.erase(at, b_current.size());
      EXPECT_TRUE(std::regex_match(err, upgraded_lines(A))) << err;
    }
    nlohmann::json a = stop_sim(0)["devices"][0];
    nlohmann::json b = stop_sim(1)["devices"][0];
    EXPECT_EQ(c.a_asked, !a["requests"].empty()) << a["requests"].dump();
    EXPECT_EQ(c.b_asked, !b["requests"].empty()) << b["requests"].dump();
    EXPECT_EQ(c.a_asked ? 4235 : 4000, a["build"]);
    if (!c.a_asked) expect_unchanged(a);
    expect_unchanged(b);
    for (const std::string &backup : backups_of(A))
      std::filesystem::remove(std::filesystem::path(work) / backup);
  }
}

TEST_F(Discovery, QuietHidesDeviceLinesButKeepsTheSummary) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4235)}));
  tool_run run = run_tool({"-q", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ("Current 1 Upgraded 0\n", run.out);
  EXPECT_EQ(2, run.status);
}

TEST_F(Discovery, VerboseDumpsEveryFrameAndPrintsNoSummary) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4235)}));
  tool_run run = run_tool({"-v", "-N", nvm_path});
  // The dumps name no interface: the run first says which "nic1" is.
  EXPECT_EQ("Interface nic1 is plc0\nnic1 " + A + " Firmware is up-to-date\n", run.err);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(std::string::npos, run.out.find("Current"));
  // The discovery request as it went out: to the local management address,
  // EtherType 88E1, DEVICE_VERSION.REQ with the vendor OUI, padded to 64 bytes.
  std::regex discovery(
      "00000000 00 B0 52 00 00 01 (?:[0-9A-F]{2} ){6}88 E1 00 00 [^\n]*\n"
      "00000010 A0 00 B0 52 (?:00 ){12}[^\n]*\n"
      "00000020 (?:00 ){16}[^\n]*\n00000030 (?:00 ){16}[^\n]*\n\n");
  EXPECT_TRUE(std::regex_search(run.out, discovery)) << run.out.substr(0, 800);
  // The device's DEVICE_ATTRIBUTES.CNF, read back from the wire.
  std::regex attributes_confirm(
      "00000000 (?:[0-9A-F]{2} ){6}00 B0 52 00 00 0A 88 E1 00 69 [^\n]*\n00000010 A0 00 B0 52");
  EXPECT_TRUE(std::regex_search(run.out, attributes_confirm));
}

TEST_F(Discovery, SixtyFourDevicesAnsweringAtOnceAreAllChecked) {
  add_link(0);
  std::vector<std::string> devices;
  char address[18];
  for (int i = 0; i < 64; ++i) {
    std::snprintf(address, sizeof address, "00:B0:52:00:01:%02X", i);
    devices.push_back(device_json(address, 4235));
  }
  start_sim(0, devices_json(devices));
  tool_run run = run_tool({"-q", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ("Current 64 Upgraded 0\n", run.out);
}

TEST_F(Discovery, WithEBothStreamsArriveInTheOrderTheyWereMade) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4235)}));
  tool_run run = run_tool({"-e", "-v", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ(2, run.status);
  // The line about the device follows the dump of the confirm it was made
  // from, and nothing comes after it: it was the run's last event.
  std::regex last(
      "00000000 (?:[0-9A-F]{2} ){6}00 B0 52 00 00 0A 88 E1 00 69 [^\n]*\n"
      "(?:[0-9A-F]{8} [^\n]*\n)+\nnic1 " +
      A + " Firmware is up-to-date\n$");
  EXPECT_TRUE(std::regex_search(run.out, last))
      << run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0);
}

}  // namespace
