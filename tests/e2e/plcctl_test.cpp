// plcctl against plc-sim over veth pairs: what list shows and sends, what
// backup saves, and what restore puts back, refuses or leaves alone.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "common/common.h"
#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";
const std::string C = "00:B0:52:00:00:0C";
const std::string D = "00:B0:52:00:00:0D";

const std::string HEADER =
    "INTERFACE  ADDRESS            TYPE     BUILD  STATE           VERSION\n";

class Plcctl : public NetworkTest {
 protected:
  // The PIB as a device holds it: its first pib_length bytes.
  static std::vector<uint8_t> whole(const std::vector<uint8_t> &pib) {
    if (pib.size() < 6) return pib;
    size_t length = get_le16(pib.data(), 4);
    return {pib.begin(), pib.begin() + static_cast<long>(std::min(length, pib.size()))};
  }

  void write_bytes(const std::string &name, const std::vector<uint8_t> &bytes) {
    FILE *file = std::fopen((work + "/" + name).c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }

  // The names of the requests a device (its report entry) received.
  static std::vector<std::string> requests_of(const nlohmann::json &device) {
    std::vector<std::string> names;
    for (const auto &request : device["requests"]) names.push_back(request["request"]);
    return names;
  }

  std::vector<uint8_t> user_pib_of(const nlohmann::json &device) {
    return read_file(work + "/" + device["user_pib"].get<std::string>());
  }
};

TEST_F(Plcctl, ListShowsEveryAdapterOnEveryInterfaceAndOnlyReads) {
  add_link(0);
  add_link(1);
  start_sim(0, devices_json({device_json(A, 4100), device_json(B, 4235)}));
  start_sim(1,
            devices_json(
                {device_json(C, 5000, "\"device_type\": 3, \"version\": \"MAC \\\"x\\\"\\u0001\""),
                 device_json(D, 3900, "\"device_type\": 4")}));
  tool_run run = run_plcctl({"list"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(HEADER +
                "plc0       00:B0:52:00:00:0A  INT6000   4100  out-of-date     MAC-SIM-4100\n"
                "plc0       00:B0:52:00:00:0B  INT6000   4235  current         MAC-SIM-4235\n"
                "plc1       00:B0:52:00:00:0C  INT6400   5000  current         MAC \"x\"\\x01\n"
                "plc1       00:B0:52:00:00:0D  AR7400    3900  out-of-date     MAC-SIM-3900\n",
            run.out);

  run = run_plcctl({"list", "--json"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << run.out;
  ASSERT_EQ(4u, document["devices"].size());
  const struct {
    const char *interface;
    std::string address;
    const char *type;
    int build;
    bool current;
    std::string version;
  } expected[] = {
      {"plc0", A, "INT6000", 4100, false, "MAC-SIM-4100"},
      {"plc0", B, "INT6000", 4235, true, "MAC-SIM-4235"},
      {"plc1", C, "INT6400", 5000, true, "MAC \"x\"\x01"},
      {"plc1", D, "AR7400", 3900, false, "MAC-SIM-3900"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json &device = document["devices"][i];
    EXPECT_EQ(expected[i].interface, device["interface"]);
    EXPECT_EQ(expected[i].address, device["address"]);
    EXPECT_EQ(expected[i].type, device["type"]);
    EXPECT_EQ(expected[i].build, device["build"]);
    EXPECT_EQ(expected[i].current, device["current"]);
    EXPECT_EQ(expected[i].version, device["version"]);
  }

  run = run_plcctl({"-i", "plc1", "list", "--json"});
  EXPECT_EQ(0, run.status);
  document = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_EQ(2u, document["devices"].size());
  EXPECT_EQ(C, document["devices"][0]["address"]);

  // Only the two read-only requests, ever.
  const std::set<std::string> read_only = {"DEVICE_VERSION.REQ", "DEVICE_ATTRIBUTES.REQ"};
  for (int link : {0, 1}) {
    nlohmann::json report = stop_sim(link);
    for (const auto &device : report["devices"]) {
      SCOPED_TRACE(device["address"].get<std::string>());
      std::vector<std::string> names = requests_of(device);
      EXPECT_FALSE(names.empty());
      for (const std::string &name : names) EXPECT_EQ(1u, read_only.count(name)) << name;
      EXPECT_EQ(0, device["restarts"]);
    }
  }
}

TEST_F(Plcctl, ManyAdaptersAreReadAtOnceEachIntoItsOwnRow) {
  // Sixteen adapters on one link, each answering late and with a build of
  // its own: reads that overlap must still give every row its own answers.
  // The delays set the order discovery finds them in, and the slowest stays
  // well within a read's 50 ms even on a busy machine.
  add_link(0);
  std::vector<std::string> devices;
  for (int n = 0; n < 16; ++n) {
    char address[32];
    std::snprintf(address, sizeof address, "00:B0:52:00:02:%02X", n);
    devices.push_back(device_json(address, static_cast<uint32_t>(4200 + n),
                                  "\"reply_delay_ms\": " + std::to_string(2 + n)));
  }
  start_sim(0, devices_json(devices));
  tool_run run = run_plcctl({"list", "--json"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << run.out;
  ASSERT_EQ(16u, document["devices"].size());
  for (int n = 0; n < 16; ++n) {
    const nlohmann::json &row = document["devices"][static_cast<size_t>(n)];
    char address[32];
    std::snprintf(address, sizeof address, "00:B0:52:00:02:%02X", n);
    SCOPED_TRACE(address);
    EXPECT_EQ(address, row["address"]);
    EXPECT_EQ(4200 + n, row["build"]);
    EXPECT_EQ("MAC-SIM-" + std::to_string(4200 + n), row["version"]);
    EXPECT_EQ(4200 + n >= 4235 ? "current" : "out-of-date", row["state"]);
  }
}

TEST_F(Plcctl, ListWithNoAdapterGivesStatus3AndAnEmptyDocument) {
  add_link(0);
  // An empty table alone would look like a list that failed: the reason
  // goes beside it, as plc-upgrade and backup give it.
  tool_run run = run_plcctl({"list"});
  EXPECT_EQ(3, run.status);
  EXPECT_EQ(HEADER, run.out);
  EXPECT_EQ("plcctl: No adapter answered\n", run.err);
  run = run_plcctl({"list", "--json"});
  EXPECT_EQ(3, run.status);
  EXPECT_EQ(nlohmann::json::parse("{\"devices\": []}"), nlohmann::json::parse(run.out));
  EXPECT_EQ("plcctl: No adapter answered\n", run.err);

  run = run_plcctl({"-i", "eth7", "list", "--json"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("plcctl: eth7: no such Ethernet interface\n", run.err);
}

TEST_F(Plcctl, ListKeepsAnAdapterThatStopsAnsweringAfterDiscovery) {
  add_link(0);
  // Its second DEVICE_VERSION.REQ (the first after discovery) goes unanswered.
  start_sim(0, devices_json({device_json(A, 4100, fault("drop_confirm", "DEVICE_VERSION", 2)),
                             device_json(B, 4235)}));
  tool_run run = run_plcctl({"list"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(HEADER +
                "plc0       00:B0:52:00:00:0A  UNKNOWN   4100  no-answer       \n"
                "plc0       00:B0:52:00:00:0B  INT6000   4235  current         MAC-SIM-4235\n",
            run.out);
}

// An adapter whose upgrade a killed run left unfinished, silent now
// (unplugged, or still restarting): its record still gets a row, as
// plc-upgrade would look for it and finish it first.
TEST_F(Plcctl, ListShowsASilentAdapterWithARecordAsResumePending) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 3000")}));
  bool sent = false;
  tool_run killed = run_tool_watched({"-N", nvm_path}, false, [&](pid_t pid, const std::string &) {
    if (sent || files_ending(".resume").empty()) return;
    kill(pid, SIGKILL);
    sent = true;
  });
  ASSERT_TRUE(sent) << killed.err;
  stop_sim(0);
  start_sim(0, devices_json({device_json(B, 4235)}));

  tool_run run = run_plcctl({"list"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(HEADER +
                "plc0       00:B0:52:00:00:0B  INT6000   4235  current         MAC-SIM-4235\n"
                "-          00:B0:52:00:00:0A  UNKNOWN      -  resume-pending  \n",
            run.out);
  EXPECT_EQ("", run.err);
  tool_run json = run_plcctl({"list", "--json"});
  EXPECT_EQ(0, json.status) << json.err;
  nlohmann::json silent = nlohmann::json::parse(json.out)["devices"][1];
  EXPECT_EQ(A, silent["address"]);
  EXPECT_EQ("", silent["interface"]);
  EXPECT_EQ("resume-pending", silent["state"]);
  EXPECT_EQ(false, silent["current"]);
  // Only the interface asked for: the record's adapter may answer elsewhere.
  EXPECT_EQ(HEADER + "plc0       00:B0:52:00:00:0B  INT6000   4235  current         MAC-SIM-4235\n",
            run_plcctl({"-i", "plc0", "list"}).out);
}

TEST_F(Plcctl, BackupSavesEachPibAsServedAndReportsTheMissing) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100), device_json(B, 4235, "\"pib_variant\": 2")}));
  tool_run run = run_plcctl({"backup", B, "00b05200000f"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("plcctl: 00:B0:52:00:00:0F: not found\n", run.err);
  std::vector<std::string> names = backups_of(B);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ("plc0 " + B + " User PIB saved in " + work + "/" + names[0] + "\n", run.out);
  expect_backup_of(B, whole(read_file(work + "/pib-variant2.pib")));
  EXPECT_TRUE(backups_of(A).empty());

  run = run_plcctl({"backup"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  expect_backup_of(A, whole(read_file(work + "/pib-variant1.pib")));
  EXPECT_EQ(2u, backups_of(B).size());
  std::regex lines("plc0 " + A +
                   " User PIB saved in /[^\n]*/00B05200000A-[0-9]{8}T[0-9]{6}Z\\.pib\n" + "plc0 " +
                   B + " User PIB saved in /[^\n]*/00B05200000B-[0-9]{8}T[0-9]{6}Z-?1?\\.pib\n");
  EXPECT_TRUE(std::regex_match(run.out, lines)) << run.out;
  nlohmann::json report = stop_sim(0);
  for (const auto &device : report["devices"]) expect_unchanged(device);
}

// A name or a text from outside reaches the terminal as printable ASCII
// alone: an ESC, the 8-bit controls (0x9B, the one-byte CSI; 0x85, NEL), a
// byte that starts no valid UTF-8 and DEL are written as \xNN. The kernel
// takes all of these in an interface's name (not 0xA0, which it counts as
// a blank); the device file's version text is JSON, so its U+009B and
// U+0085 go out as their UTF-8 bytes, C2 9B and C2 85. The JSON document
// stays as it was, every byte its own \u00XX.
TEST_F(Plcctl, ListAndBackupShowOnlyPrintableAsciiOfNamesAndVersions) {
  const std::string name = "p\x1B[2J\x9B\x85\xC3\x7F";
  const std::string shown = "p\\x1B[2J\\x9B\\x85\\xC3\\x7F";
  add_link(0);
  std::string why;
  ASSERT_TRUE(netns::run_ip({"link", "set", "plc0", "down"}, &why)) << why;
  ASSERT_TRUE(netns::run_ip({"link", "set", "plc0", "name", name}, &why)) << why;
  ASSERT_TRUE(netns::run_ip({"link", "set", name, "up"}, &why)) << why;
  start_sim(0, devices_json({device_json(
                   A, 4100, "\"version\": \"MAC\\u001B]0;x\\u0007\\u009B31m\\u0085\\u00e9\"")}));

  tool_run run = run_plcctl({"list"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ("INTERFACE" + std::string(shown.size() - 9, ' ') + HEADER.substr(9) + shown + "  " + A +
                "  INT6000   4100  out-of-date     " +
                "MAC\\x1B]0;x\\x07\\xC2\\x9B31m\\xC2\\x85\\xC3\\xA9\n",
            run.out);

  run = run_plcctl({"list", "--json"});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos,
            run.out.find("\"interface\": \"p\\u001B[2J\\u009B\\u0085\\u00C3\\u007F\""))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\"version\": \"MAC\\u001B]0;x\\u0007\\u00C2\\u009B31m"
                                            "\\u00C2\\u0085\\u00C3\\u00A9\""))
      << run.out;

  run = run_plcctl({"backup"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  std::vector<std::string> names = backups_of(A);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(shown + " " + A + " User PIB saved in " + work + "/" + names[0] + "\n", run.out);

  // A name given to -i that names no interface is shown the same way.
  run = run_plcctl({"-i", "q\x1B[2J\x9B", "list"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("plcctl: q\\x1B[2J\\x9B: no such Ethernet interface\n", run.err);
}

TEST_F(Plcctl, RestorePutsBackTheConfigurationAFailedUpgradeLeftInItsBackup) {
  add_link(0);
  // The upgrade ends at its first firmware chunk, after the factory defaults.
  start_sim(0, devices_json({device_json(
                   A, 4000, "\"restart_ms\": 300, " + fault("refuse", "WRITE_MODULE", 1, 0x14))}));
  ASSERT_EQ(1, run_tool({"-q", "-N", nvm_path}).status);
  std::vector<std::string> names = backups_of(A);
  ASSERT_EQ(1u, names.size());
  std::string backup = names[0];
  // The upgrade's record names the backup: the list says so.
  tool_run listed = run_plcctl({"list"});
  EXPECT_EQ(HEADER + "plc0       " + A + "  INT6000   4000  resume-pending  MAC-SIM-4000\n",
            listed.out);

  tool_run run = run_plcctl({"restore", backup});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  names = backups_of(A);
  ASSERT_EQ(2u, names.size());
  std::string before = names[0] == backup ? names[1] : names[0];
  EXPECT_EQ("plc0 " + A + " User PIB saved in " + work + "/" + before + "\nplc0 " + A +
                " restored from " + backup + "\n",
            run.out);
  // What the device held, its factory PIB, was kept first.
  EXPECT_EQ(whole(read_file(work + "/factory-variant1.pib")), read_file(work + "/" + before));

  nlohmann::json device = stop_sim(0)["devices"][0];
  EXPECT_EQ(4000, device["build"]);
  EXPECT_EQ(whole(read_file(work + "/pib-variant1.pib")), user_pib_of(device));
  EXPECT_EQ(2, device["restarts"]);  // the factory defaults, then the restore's flash
}

TEST_F(Plcctl, RestoreStampsThePibForAnAdapterLeftOnTheNewFirmware) {
  add_link(0);
  // B, answering last, is upgraded first and holds the stamped PIB that A
  // should end with; A's upgrade ends at the user PIB's flash, on the new
  // firmware with its factory PIB.
  start_sim(
      0,
      devices_json(
          {device_json(A, 4000, "\"restart_ms\": 300, " + fault("refuse", "FLASH_MODULE", 1, 0x44)),
           device_json(B, 4100, "\"restart_ms\": 300")}));
  ASSERT_EQ(1, run_tool({"-q", "-N", nvm_path}).status);
  std::vector<std::string> names = backups_of(A);
  ASSERT_EQ(1u, names.size());

  tool_run run = run_plcctl({"restore", names[0], A});
  EXPECT_EQ(0, run.status) << run.err;
  nlohmann::json report = stop_sim(0);
  nlohmann::json a = report["devices"][0];
  EXPECT_EQ(4235, a["build"]);
  std::vector<uint8_t> restored = user_pib_of(a);
  EXPECT_EQ(user_pib_of(report["devices"][1]), restored);
  EXPECT_NE(whole(read_file(work + "/pib-variant1.pib")), restored);
}

TEST_F(Plcctl, RestoreOfAPibTheAdapterHoldsWritesNothing) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100)}));
  ASSERT_EQ(0, run_plcctl({"backup", A}).status);
  std::vector<std::string> names = backups_of(A);
  ASSERT_EQ(1u, names.size());
  tool_run run = run_plcctl({"restore", names[0]});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("plc0 " + A + " already holds " + names[0] + ": nothing written\n", run.out);
  EXPECT_EQ(1u, backups_of(A).size());
  expect_unchanged(stop_sim(0)["devices"][0]);
}

TEST_F(Plcctl, RefusesBadFilesBadWordsAndUnknownTargetsWithNothingSentBeyondDiscovery) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100)}));
  std::vector<uint8_t> pib = whole(read_file(work + "/pib-variant1.pib"));
  write_bytes("00B05200000A-cut.pib", std::vector<uint8_t>(pib.begin(), pib.begin() + 8000));
  std::vector<uint8_t> flipped = pib;
  flipped[2000] ^= 0x10;
  write_bytes("00B05200000A-flipped.pib", flipped);
  write_bytes("00B05200000F-elsewhere.pib", pib);
  mkdir((work + "/00B05200000A.d").c_str(), 0700);
  const struct {
    std::vector<std::string> words;
    std::string line;
  } refused[] = {
      {{"restore", "00B05200000A-cut.pib"},
       "00B05200000A-cut.pib: wrong size: 8000 bytes, but its length field says 12000"},
      {{"restore", "00B05200000A-flipped.pib"},
       "00B05200000A-flipped.pib: bad checksum: the PIB does not hold its own checksum"},
      {{"restore", "devices0.json", A},
       "devices0.json: wrong size: " + std::to_string(read_file(work + "/devices0.json").size()) +
           " bytes, but its length field says 26998"},  // "vi"
      {{"restore", "sample.nvm", A},
       "sample.nvm: too large for a PIB: " + std::to_string(read_file(nvm_path).size()) +
           " bytes, at most 16000"},
      {{"restore", "00B05200000A-none.pib"}, "00B05200000A-none.pib: No such file or directory"},
      // A missing file is told as such, whatever its name.
      {{"restore", "missing.pib"}, "missing.pib: No such file or directory"},
      {{"restore", "00B05200000A.d"}, "00B05200000A.d: not a regular file"},
      {{"restore", "pib-variant1.pib"},
       "pib-variant1.pib: the name does not start with an adapter's address; give ADDRESS "
       "(see plcctl --help)"},
      {{"restore", "pib-variant1.pib", "00:B0:52:00:0A"},
       "not an adapter address: 00:B0:52:00:0A (see plcctl --help)"},
      {{"backup", "eth0"}, "not an adapter address: eth0 (see plcctl --help)"},
      {{"upgrade"}, "unknown command: upgrade (see plcctl --help)"},
      {{"list", "--jsn"}, "unknown option: --jsn (see plcctl --help)"},
      {{}, "no command: list, backup, restore, history or pib-digest (see plcctl --help)"},
      {{"restore", "00B05200000F-elsewhere.pib"}, "00:B0:52:00:00:0F: not found"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.line);
    tool_run run = run_plcctl(c.words);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("plcctl: " + c.line + "\n", run.err);
  }
  // The unknown target's discovery alone reached the device.
  nlohmann::json device = stop_sim(0)["devices"][0];
  EXPECT_EQ(std::vector<std::string>{"DEVICE_VERSION.REQ"}, requests_of(device));
  EXPECT_TRUE(backups_of(A).empty());
}

TEST_F(Plcctl, EveryCommandWaitsForAnyOtherRun) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100)}));
  // The name plc-upgrade takes in this network namespace, held by root.
  int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, "plc-upgrade", 11);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 12)));
  const std::string busy = "plcctl: Another plc-upgrade or plcctl is running (pid " +
                           std::to_string(getpid()) + ", user root)\n";
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"restore", "pib-variant2.pib", A}, {"list"}, {"backup"}}) {
    SCOPED_TRACE(command[0]);
    tool_run run = run_plcctl(command);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(busy, run.err);
  }
  close(held);
  nlohmann::json device = stop_sim(0)["devices"][0];
  for (const std::string &name : requests_of(device)) EXPECT_NE("READ_MODULE.REQ", name);
  expect_unchanged(device);
}

TEST_F(Plcctl, RestoreShowsItsProgressOnATerminalOnly) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 300")}));
  tool_run run = run_plcctl_on_terminal({"restore", "pib-variant2.pib", A});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.err.find("plc0 " + A + " downloading PIB: 100% (14/14 KiB)"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("plc0 " + A + " waiting for the device: 0 s"));
  EXPECT_NE(std::string::npos, run.out.find("plc0 " + A + " restored from pib-variant2.pib\n"));
  EXPECT_EQ(whole(read_file(work + "/pib-variant2.pib")), user_pib_of(stop_sim(0)["devices"][0]));
}

TEST_F(Plcctl, AnInterruptedRestoreFinishesBeforeTheRunEnds) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 1000")}));
  bool sent = false;
  tool_run run = run_plcctl_watched(
      {"restore", "pib-variant2.pib", A}, true, [&](pid_t pid, const std::string &err) {
        if (sent || err.find("waiting for the device") == std::string::npos) return;
        kill(pid, SIGTERM);
        sent = true;
      });
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos,
            run.err.find("plc0 " + A + " Interrupted: finishing this device first\n"))
      << run.err;
  EXPECT_EQ(run.err.size() - 20, run.err.rfind("plcctl: Interrupted\n")) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("plc0 " + A + " restored from pib-variant2.pib\n"));
  EXPECT_EQ(whole(read_file(work + "/pib-variant2.pib")), user_pib_of(stop_sim(0)["devices"][0]));
}

}  // namespace

namespace {

// What a command prints on its output stream, and its exit status.
std::pair<std::string, int> output_of(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string text;
  char block[256];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) text.append(block, got);
  int status = pclose(pipe);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The digests a build for real products is given are taken from saved PIBs:
// those of the simulator's samples are the ones plc-sim names its variants
// by, and the one a simulator build is made with.
TEST_F(Plcctl, PibDigestGivesTheDigestThatNamesTheVariant) {
  auto [digests, status] = output_of(std::string(SIM_PATH) + " --print-digests");
  ASSERT_EQ(0, status);
  std::smatch found;
  ASSERT_TRUE(std::regex_match(digests, found,
                               std::regex("variant 1 ([0-9a-f]{64})\nvariant 2 ([0-9a-f]{64})\n")))
      << digests;
  const struct {
    const char *file;
    std::string digest;
  } cases[] = {
      {"pib-variant1.pib", found[1]},
      {"factory-variant1.pib", found[1]},
      {"pib-variant2.pib", found[2]},
      {"factory-variant2.pib", found[2]},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // From a file alone: no link, no lock, no frame.
    tool_run run = run_plcctl({"pib-digest", work + "/" + c.file});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(c.digest + "\n", run.out);
    EXPECT_EQ("", run.err);
  }

  // A file that is no PIB this tool saved has no digest to take.
  {
    tool_run run = run_plcctl({"pib-digest", nvm_path});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("plcctl: " + nvm_path + ": too large for a PIB: 1048576 bytes, at most 16000\n",
              run.err);
  }
}

TEST_F(Plcctl, HelpSaysWhereTheStateLivesAndWhatTheLockCovers) {
  tool_run run = run_plcctl({"--help"});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos,
            run.out.find("\n Backups and records of unfinished upgrades live in "
                         "$PLC_UPGRADE_STATE_DIR, or else in /var/lib/plc-upgrade.\n"
                         " Every command that sends frames waits for no other plc-upgrade or "
                         "plcctl: one at a time in a network namespace.\n\n"))
      << run.out;
}

}  // namespace

namespace {

const std::string HISTORY_HEADER = "TIME  INTERFACE  ADDRESS  BUILD  EVENT  OUTCOME  BACKUP\n";
const std::vector<std::string> HISTORY_KEYS = {
    "time",         "program",     "event",  "reason", "interface", "address",
    "build_before", "build_after", "backup", "sha256", "outcome"};

// A history line as the tools write it.
std::string history_line(const std::string &address, const std::string &event,
                         const std::string &reason, const std::string &after,
                         const std::string &outcome) {
  return "{\"time\": \"2026-12-15T04:05:06Z\", \"program\": \"plc-upgrade\", \"event\": \"" +
         event + "\", \"reason\": \"" + reason + "\", \"interface\": \"plc0\", \"address\": \"" +
         address + "\", \"build_before\": 4100, \"build_after\": " + after +
         ", \"backup\": \"/var/lib/plc-upgrade/x.pib\", \"sha256\": null, \"outcome\": \"" +
         outcome + "\"}\n";
}

// The table's rows, each cut into its cells (two spaces or more apart).
std::vector<std::vector<std::string>> table_cells(const std::string &table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table);
  std::string line;
  const std::regex gap("  +");
  while (std::getline(lines, line))
    rows.push_back({std::sregex_token_iterator(line.begin(), line.end(), gap, -1), {}});
  return rows;
}

// The table and the document tell the same entries, in the same order, and
// every object has the documented keys in their order.
void expect_same_history(const std::string &table, const std::string &json) {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(json, nullptr, false);
  ASSERT_TRUE(document.is_array()) << json;
  std::vector<std::vector<std::string>> rows = table_cells(table);
  ASSERT_EQ(document.size() + 1, rows.size()) << table;
  EXPECT_EQ(std::vector<std::string>(
                {"TIME", "INTERFACE", "ADDRESS", "BUILD", "EVENT", "OUTCOME", "BACKUP"}),
            rows[0]);
  for (size_t i = 0; i < document.size(); ++i) {
    const nlohmann::ordered_json &entry = document[i];
    SCOPED_TRACE(entry.dump());
    std::vector<std::string> keys;
    for (const auto &item : entry.items()) keys.push_back(item.key());
    EXPECT_EQ(HISTORY_KEYS, keys);
    auto build = [&](const char *key) {
      return entry[key].is_null() ? std::string("-") : std::to_string(entry[key].get<int>());
    };
    std::string builds = entry["build_before"].is_null() && entry["build_after"].is_null()
                             ? "-"
                             : build("build_before") + " -> " + build("build_after");
    std::string reason = entry["reason"];
    std::string event = entry["event"].get<std::string>() + (reason.empty() ? "" : "/" + reason);
    std::string backup = entry["backup"].is_null() ? "-" : entry["backup"].get<std::string>();
    EXPECT_EQ(std::vector<std::string>({entry["time"], entry["interface"], entry["address"], builds,
                                        event, entry["outcome"], backup}),
              rows[i + 1]);
  }
}

TEST_F(Plcctl, HistoryReadsOnlyItsFileAndAnswersBesideARun) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100)}));
  tool_run run = run_plcctl({"history"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(HISTORY_HEADER, run.out);
  run = run_plcctl({"history", "--json", A});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ("[]\n", run.out);
  EXPECT_TRUE(requests_of(stop_sim(0)["devices"][0]).empty());

  // A restore holds the run lock while it waits for the adapter to restart:
  // the history answers all the same.
  add_link(1);
  start_sim(1, devices_json({device_json(B, 4100, "\"restart_ms\": 1000")}));
  tool_run beside;
  bool asked = false;
  run = run_plcctl_watched({"restore", "pib-variant2.pib", B}, true,
                           [&](pid_t, const std::string &err) {
                             if (asked || err.find("waiting for the device") == std::string::npos)
                               return;
                             beside = run_plcctl({"history", "--json"});
                             asked = true;
                           });
  EXPECT_EQ(0, run.status) << run.err;
  ASSERT_TRUE(asked) << run.err;
  EXPECT_EQ(0, beside.status);
  EXPECT_EQ("", beside.err);
  EXPECT_TRUE(nlohmann::json::parse(beside.out, nullptr, false).is_array()) << beside.out;
}

TEST_F(Plcctl, HistoryNamesADamagedLineShowsTheRestAndNarrowsToOneAdapter) {
  std::ofstream(work + "/history.jsonl")
      << history_line(A, "backup", "before-upgrade", "null", "saved")
      << "{\"time\": \"2026-12-15T04:05:07Z\", \"program\": \n"
      << history_line(B, "upgrade", "", "4235", "failed")
      << history_line(A, "upgrade", "", "4235", "upgraded");
  const std::string damaged = "plcctl: history.jsonl line 2: not a history entry\n";
  tool_run text = run_plcctl({"history"});
  EXPECT_EQ(0, text.status);
  EXPECT_EQ(damaged, text.err);
  tool_run json = run_plcctl({"history", "--json"});
  EXPECT_EQ(0, json.status);
  EXPECT_EQ(damaged, json.err);
  expect_same_history(text.out, json.out);
  nlohmann::json all = nlohmann::json::parse(json.out);
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("backup", all[0]["event"]);
  EXPECT_EQ(B, all[1]["address"]);
  EXPECT_EQ("upgraded", all[2]["outcome"]);

  // Any form of the address that the other commands take.
  for (const std::string &address : {A, std::string("00b05200000a")}) {
    SCOPED_TRACE(address);
    text = run_plcctl({"history", address});
    json = run_plcctl({"history", "--json", address});
    EXPECT_EQ(0, json.status);
    EXPECT_EQ(damaged, json.err);
    expect_same_history(text.out, json.out);
    nlohmann::json mine = nlohmann::json::parse(json.out);
    ASSERT_EQ(2u, mine.size());
    EXPECT_EQ(A, mine[0]["address"]);
    EXPECT_EQ(A, mine[1]["address"]);
  }
  json = run_plcctl({"history", "--json", C});
  EXPECT_EQ(0, json.status);
  EXPECT_EQ("[]\n", json.out);

  // A file the tools would not have written is refused, never followed.
  std::remove((work + "/history.jsonl").c_str());
  ASSERT_EQ(0, symlink("/etc/passwd", (work + "/history.jsonl").c_str()));
  json = run_plcctl({"history", "--json"});
  EXPECT_EQ(1, json.status);
  EXPECT_EQ("", json.out);
  EXPECT_EQ("plcctl: Can't read " + work + "/history.jsonl: not a regular file\n", json.err);
}

// The history as the tools write it, in one simulated network.
TEST_F(Plcctl, HistoryAfterAnUpgradeABackupAndARestore) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 300")}));
  ASSERT_EQ(0, run_tool({"-q", "-N", nvm_path}).status);
  ASSERT_EQ(0, run_plcctl({"backup", A}).status);
  ASSERT_EQ(0, run_plcctl({"restore", "pib-variant2.pib", A}).status);

  tool_run text = run_plcctl({"history"});
  tool_run json = run_plcctl({"history", "--json"});
  EXPECT_EQ(0, text.status);
  EXPECT_EQ(0, json.status);
  EXPECT_EQ("", json.err);
  expect_same_history(text.out, json.out);
  nlohmann::json history = nlohmann::json::parse(json.out);
  const struct {
    const char *program, *event, *reason, *outcome;
    int before, after;  // -1: not checked
  } expected[] = {
      {"plc-upgrade", "backup", "before-upgrade", "saved", 4100, -1},
      {"plc-upgrade", "upgrade", "", "upgraded", 4100, 4235},
      {"plcctl", "backup", "plcctl-backup", "saved", -1, -1},  // it reads no build
      {"plcctl", "backup", "before-restore", "saved", 4235, -1},
      {"plcctl", "restore", "", "restored", 4235, -1},
  };
  ASSERT_EQ(std::size(expected), history.size()) << json.out;
  for (size_t i = 0; i < history.size(); ++i) {
    const nlohmann::json &entry = history[i];
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(expected[i].program, entry["program"]);
    EXPECT_EQ(expected[i].event, entry["event"]);
    EXPECT_EQ(expected[i].reason, entry["reason"]);
    EXPECT_EQ(expected[i].outcome, entry["outcome"]);
    EXPECT_EQ("plc0", entry["interface"]);
    EXPECT_EQ(A, entry["address"]);
    EXPECT_TRUE(
        std::regex_match(entry["time"].get<std::string>(),
                         std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    if (expected[i].before >= 0) {
      EXPECT_EQ(expected[i].before, entry["build_before"]);
    }
    if (expected[i].after >= 0) {
      EXPECT_EQ(expected[i].after, entry["build_after"]);
    }
    if (std::string(expected[i].event) == "backup") {
      // The file written, whole, as its digest says.
      std::string backup = entry["backup"];
      EXPECT_EQ(sha256_of_file(backup), entry["sha256"]);
    }
  }
  // The upgrade names the backup it was made with.
  EXPECT_EQ(history[0]["backup"], history[1]["backup"]);

  tool_run mine = run_plcctl({"history", "--json", "00b05200000a"});
  EXPECT_EQ(history, nlohmann::json::parse(mine.out));
  EXPECT_EQ("[]\n", run_plcctl({"history", "--json", B}).out);
}

}  // namespace
