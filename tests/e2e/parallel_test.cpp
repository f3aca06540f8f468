// Several adapters at once (-j): each upgraded as a run of one would upgrade
// it, its lines whole and in order, a fault or an interrupt contained, and a
// killed run resumed adapter by adapter.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "e2e_support.h"
#include "support/stamped_pib.h"

namespace {

// 00:B0:52:00:01:<n>, the n-th adapter of a test.
std::string address_of(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "00:B0:52:00:01:%02X", n);
  return text;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The lines of `err` that name `address`, in their order.
std::string lines_about(const std::string &err, const std::string &address) {
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size() - 1;
    std::string line = err.substr(start, end - start + 1);
    if (line.find(" " + address + " ") != std::string::npos) kept += line;
    start = end + 1;
  }
  return kept;
}

// The lines of `err` that do not name `address`, in their order.
std::string lines_not_about(const std::string &err, const std::string &address) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" " + address + " ") == std::string::npos) kept += line + "\n";
  return kept;
}

// The requests a device received, each run of polls counted once: what the
// tool asked of it, whatever the restarts' timing.
std::vector<std::string> asked(const nlohmann::json &device) {
  std::vector<std::string> names;
  for (const auto &request : device["requests"]) {
    std::string name = request["request"].get<std::string>();
    if (name == "DEVICE_VERSION.REQ" && !names.empty() && names.back() == name) continue;
    names.push_back(name);
  }
  return names;
}

class Parallel : public NetworkTest {
 protected:
  // A user PIB of the first variant that no other adapter of the test
  // holds: one byte outside every field that stamping reads or writes, and
  // its checksum renewed. Written to the work folder as pib-<n>.pib.
  std::string own_pib(int n) {
    std::vector<uint8_t> pib = read_file(work + "/pib-variant1.pib");
    pib[300] = static_cast<uint8_t>(n);
    put_le32(pib.data(), 8, 0);
    put_le32(pib.data(), 8, checksum32(pib.data(), get_le16(pib.data(), 4), 0));
    std::string name = "pib-" + std::to_string(n) + ".pib";
    std::ofstream(work + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(pib.data()),
               static_cast<std::streamsize>(pib.size()));
    own_pibs[address_of(n)] = pib;
    return name;
  }

  // An out-of-date adapter with its own PIB and restarts of `restart_ms`.
  std::string out_of_date(int n, int restart_ms = 300, const std::string &extra = "") {
    return device_json(address_of(n), 4100,
                       "\"user_pib\": \"" + own_pib(n) + "\", \"restart_ms\": " +
                           std::to_string(restart_ms) + (extra.empty() ? "" : ", " + extra));
  }

  // The adapter at `address`, as its simulator reports it, was upgraded with
  // its own PIB, stamped, and asked exactly `sequence`; its lines on the
  // error stream are those of an upgrade on `nic`, in order.
  void expect_upgraded(const nlohmann::json &device, const std::string &err,
                       const std::vector<std::string> &sequence, const std::string &nic) {
    std::string address = device["address"].get<std::string>();
    SCOPED_TRACE(address);
    EXPECT_EQ(4235, device["build"]);
    EXPECT_EQ(3, device["restarts"]);
    EXPECT_TRUE(same_bytes(stamped_pib(1, own_pibs[address]),
                           read_file(work + "/" + device["user_pib"].get<std::string>())));
    EXPECT_EQ(sequence, asked(device));
    std::string compact = address;
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    std::string prefix = nic + " " + address;
    EXPECT_TRUE(std::regex_match(
        lines_about(err, address),
        std::regex(prefix + " Firmware is out-of-date\n" + prefix + " User PIB saved in /[^\n]*/" +
                   compact + "-[0-9]{8}T[0-9]{6}Z\\.pib\n" + prefix +
                   " Firmware upgraded to build 4235\n")))
        << lines_about(err, address);
    expect_backup_of(address, own_pibs[address]);
  }

  // What a run of one process asks of one out-of-date adapter.
  std::vector<std::string> sequence_alone() {
    add_link(7);
    start_sim(7, devices_json({out_of_date(0x70)}));
    tool_run run = run_tool({"-q", "-N", nvm_path});
    EXPECT_EQ(0, run.status) << run.err;
    return asked(stop_sim(7)["devices"][0]);
  }

  // Runs the tool with `arguments` and sends SIGINT `times` times, 300 ms
  // apart, the first 300 ms after the `backups`-th backup is reported: an
  // adapter enters its window a moment after its backup, so by then every
  // one is in it.
  tool_run interrupted_run(const std::vector<std::string> &arguments, size_t backups, int times) {
    int sent = 0;
    auto last_backup = std::chrono::steady_clock::time_point::max();
    return run_tool_watched(arguments, false, [&](pid_t pid, const std::string &err) {
      if (sent == times || count_of(err, "User PIB saved in") < backups) return;
      auto now = std::chrono::steady_clock::now();
      if (last_backup == std::chrono::steady_clock::time_point::max()) last_backup = now;
      if (now - last_backup < std::chrono::milliseconds(300 * (sent + 1))) return;
      kill(pid, SIGINT);
      ++sent;
    });
  }

  // The adapter, as its simulator reports it, runs the new firmware with its
  // own PIB, stamped.
  void expect_own_pib_on_new_firmware(const nlohmann::json &device) {
    SCOPED_TRACE(device["address"].get<std::string>());
    EXPECT_EQ(4235, device["build"]);
    EXPECT_TRUE(same_bytes(stamped_pib(1, own_pibs[device["address"].get<std::string>()]),
                           read_file(work + "/" + device["user_pib"].get<std::string>())));
  }

  // Runs the tool with `arguments` and kills it with SIGKILL `after` once
  // `records` records of unfinished upgrades are in the state folder: each
  // adapter then has its backup and is going into its first restart.
  void kill_once_recorded(const std::vector<std::string> &arguments, size_t records,
                          std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    bool sent = false;
    auto recorded = std::chrono::steady_clock::time_point::max();
    tool_run killed = run_tool_watched(arguments, false, [&](pid_t pid, const std::string &) {
      if (sent) return;
      auto now = std::chrono::steady_clock::now();
      if (recorded == std::chrono::steady_clock::time_point::max()) {
        if (files_ending(".resume").size() < records) return;
        recorded = now;
      }
      if (now - recorded < after) return;
      kill(pid, SIGKILL);
      sent = true;
    });
    ASSERT_TRUE(sent) << killed.err;
    EXPECT_EQ(-1, killed.status);
  }

  // The name of adapter n's record (address_of(n) without its colons).
  static std::string record_of(int n) {
    std::string compact = address_of(n);
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    return compact + ".resume";
  }

  // Runs the tool as soon as the killed run's workers have let go of the
  // lock.
  tool_run run_again(const std::vector<std::string> &arguments) {
    tool_run again;
    for (int attempt = 0; attempt < 50; ++attempt) {
      again = run_tool(arguments);
      if (again.err.find("Another plc-upgrade") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return again;
  }

  // The line for the adapter `n` whose record stays: its backup, of any
  // time, and the ways on.
  std::regex silent_line(int n) {
    std::string compact = address_of(n);
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    std::string backup = work + "/" + compact + "-[0-9]{8}T[0-9]{6}Z\\.pib";
    return std::regex("plc-upgrade: " + address_of(n) +
                      " did not answer; its upgrade is unfinished and its configuration is in " +
                      backup + ": run plc-upgrade again once it is powered, or plcctl restore " +
                      backup + ", or remove " + work + "/" + compact +
                      "\\.resume if it is gone for good\n");
  }

  std::map<std::string, std::vector<uint8_t>> own_pibs;
};

TEST_F(Parallel, AdaptersOnOneAndOnSeveralInterfacesAreEachUpgradedAsAlone) {
  struct layout {
    const char *name;
    std::vector<int> per_interface;  // adapters behind plc0, plc1, ...
  } layouts[] = {{"8 on one interface", {8}}, {"2 interfaces x 3", {3, 3}}};
  for (const layout &l : layouts) {
    SCOPED_TRACE(l.name);
    int n = 1;
    for (size_t i = 0; i < l.per_interface.size(); ++i) {
      add_link(static_cast<int>(i));
      std::vector<std::string> devices;
      for (int k = 0; k < l.per_interface[i]; ++k) devices.push_back(out_of_date(n++));
      start_sim(static_cast<int>(i), devices_json(devices));
    }
    tool_run run = run_tool({"-j", "8", "-N", nvm_path});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("Current 0 Upgraded " + std::to_string(n - 1) + "\n", run.out);
    std::vector<nlohmann::json> reports;
    for (size_t i = 0; i < l.per_interface.size(); ++i)
      reports.push_back(stop_sim(static_cast<int>(i)));
    // Compared with one adapter upgraded alone, on a link made after the run
    // so that the run's interfaces kept their numbers.
    std::vector<std::string> alone = sequence_alone();
    ASSERT_FALSE(alone.empty());
    for (size_t i = 0; i < reports.size(); ++i)
      for (const auto &device : reports[i]["devices"])
        expect_upgraded(device, run.err, alone, "nic" + std::to_string(i + 1));
    TearDown();
    SetUp();
  }
}

TEST_F(Parallel, CurrentAndOutOfDateAdaptersAreCountedAsWithoutJobs) {
  add_link(0);
  start_sim(0, devices_json({out_of_date(1), device_json(address_of(2), 4235), out_of_date(3),
                             device_json(address_of(4), 5000)}));
  tool_run run = run_tool({"-q", "-j", "4", "-N", nvm_path});
  EXPECT_EQ("", run.err);
  EXPECT_EQ("Current 2 Upgraded 2\n", run.out);
  EXPECT_EQ(2, run.status);
  nlohmann::json devices = stop_sim(0)["devices"];
  EXPECT_EQ(4235, devices[0]["build"]);
  expect_unchanged(devices[1]);
  EXPECT_EQ(4235, devices[2]["build"]);
  expect_unchanged(devices[3]);
}

TEST_F(Parallel, AFaultEndsOnlyItsAdapterAndNoneStartsAfterIt) {
  // Two at once, of three: the fault comes at the keyed flash of one of the
  // first two, while the other still waits out its slower restarts.
  add_link(0);
  std::string refusal = fault("refuse", "KEYED_FLASH.REQ", 1, 0x44);
  start_sim(
      0, devices_json({out_of_date(1, 1500), out_of_date(2, 300, refusal), out_of_date(3, 1500)}));
  tool_run run = run_tool({"-j", "2", "-N", nvm_path});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  nlohmann::json devices = stop_sim(0)["devices"];
  // The adapter that faulted said so, with the two ways on.
  EXPECT_NE(std::string::npos, lines_about(run.err, address_of(2)).find("Device refused request"));
  EXPECT_EQ(1u, count_of(run.err, "plc-upgrade: Can't flash Factory PIB\n")) << run.err;
  EXPECT_EQ(1u, count_of(run.err, "configuration saved in")) << run.err;
  // Of the other two, the one at work finished; the one waiting never began.
  int upgraded = 0;
  int untouched = 0;
  for (int i : {0, 2}) {
    if (devices[i]["build"] == 4235) {
      ++upgraded;
    } else {
      expect_unchanged(devices[i]);
      EXPECT_EQ("", lines_about(run.err, address_of(i + 1)));
      ++untouched;
    }
  }
  EXPECT_EQ(1, upgraded);
  EXPECT_EQ(1, untouched);
}

// The lines of a run in `folder` with the folder and the backups' times
// left out, so that two runs' lines compare alike.
std::string without_times(const std::string &err, const std::string &folder) {
  std::string plain = std::regex_replace(err, std::regex("-[0-9]{8}T[0-9]{6}Z"), "-TIME");
  for (size_t at; (at = plain.find(folder)) != std::string::npos;)
    plain.replace(at, folder.size(), "WORK");
  return plain;
}

// The firmware of a run of several goes down from its parent: a download
// that fails part-way gives the very lines and requests of a run of one,
// and the other adapter at work is upgraded all the same.
TEST_F(Parallel, AFirmwareDownloadThatFailsReadsAsItDoesAlone) {
  const struct {
    const char *kind;
    int status;  // of the run of one
  } cases[] = {
      {"refuse", 1},           // "Device refused request"
      {"drop_confirm", 1},     // "Read timeout or network error"
      {"bad_offset_echo", 1},  // "Data offset error"
      {"bad_length_echo", 1},  // "Data length error"
      {"impostor_before", 0},  // another station's forged confirm first: passed over
      {"unrelated_before", 0},
  };
  // Chunk 500 of the 1 MiB image: well into the download.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    std::string failing =
        fault(c.kind, "WRITE_MODULE.REQ", 500, std::string(c.kind) == "refuse" ? 0x44 : 0);
    add_link(0);
    start_sim(0, devices_json({out_of_date(1, 300, failing)}));
    tool_run alone = run_tool({"-N", nvm_path});
    std::vector<std::string> asked_alone = asked(stop_sim(0)["devices"][0]);
    EXPECT_EQ(c.status, alone.status) << alone.err;
    std::string alone_lines = without_times(alone.err, work);
    TearDown();
    SetUp();

    add_link(0);
    start_sim(0, devices_json({out_of_date(1, 300, failing), out_of_date(2)}));
    tool_run run = run_tool({"-j", "2", "-N", nvm_path});
    nlohmann::json devices = stop_sim(0)["devices"];
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_EQ(asked_alone, asked(devices[0]));
    // Its lines, and the lines that name no adapter, are the run of one's.
    EXPECT_EQ(alone_lines, without_times(lines_not_about(run.err, address_of(2)), work));
    EXPECT_EQ(4235, devices[1]["build"]);
    EXPECT_EQ(c.status == 0 ? 4235 : 4100, devices[0]["build"]);
    TearDown();
    SetUp();
  }
}

TEST_F(Parallel, AnInterruptLetsEveryAdapterInItsWindowFinish) {
  add_link(0);
  std::vector<std::string> devices;
  for (int n = 1; n <= 4; ++n) devices.push_back(out_of_date(n, 1500));
  start_sim(0, devices_json(devices));
  tool_run run = interrupted_run({"-j", "4", "-N", nvm_path}, 4, 1);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(4u, count_of(run.err, "Interrupted: finishing this device first\n")) << run.err;
  EXPECT_EQ(4u, count_of(run.err, "Firmware upgraded to build 4235\n")) << run.err;
  EXPECT_EQ(1u, count_of(run.err, "plc-upgrade: Interrupted\n")) << run.err;
  EXPECT_TRUE(run.err.size() >= 25 &&
              run.err.compare(run.err.size() - 25, 25, "plc-upgrade: Interrupted\n") == 0)
      << run.err;
  nlohmann::json report = stop_sim(0);
  for (const auto &device : report["devices"]) EXPECT_EQ(4235, device["build"]);
}

TEST_F(Parallel, ASecondInterruptEndsEveryAdapterAtOnceNamingItsBackup) {
  add_link(0);
  std::vector<std::string> devices;
  for (int n = 1; n <= 3; ++n) devices.push_back(out_of_date(n, 3000));
  start_sim(0, devices_json(devices));
  tool_run run = interrupted_run({"-j", "3", "-N", nvm_path}, 3, 2);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(3u, count_of(run.err, "Interrupted: finishing this device first\n")) << run.err;
  EXPECT_EQ(0u, count_of(run.err, "Firmware upgraded")) << run.err;
  for (int n = 1; n <= 3; ++n) {
    std::string compact = address_of(n);
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    EXPECT_TRUE(std::regex_search(run.err, std::regex("plc-upgrade: nic1 " + address_of(n) +
                                                      " Interrupted again: stopped mid-upgrade; "
                                                      "its configuration is in /[^\n]*/" +
                                                      compact + "-[^\n]*\\.pib")))
        << run.err;
  }
  nlohmann::json report = stop_sim(0);
  for (const auto &device : report["devices"]) EXPECT_NE(4235, device["build"]);
}

TEST_F(Parallel, AKilledRunIsResumedAdapterByAdapter) {
  add_link(0);
  std::vector<std::string> devices;
  for (int n = 1; n <= 3; ++n) devices.push_back(out_of_date(n, 1000));
  start_sim(0, devices_json(devices));
  bool sent = false;
  tool_run killed =
      run_tool_watched({"-j", "3", "-N", nvm_path}, true, [&](pid_t pid, const std::string &err) {
        if (sent || count_of(err, "downloading (") == 0 || count_of(err, "User PIB saved in") < 3)
          return;
        kill(pid, SIGKILL);
        sent = true;
      });
  ASSERT_TRUE(sent);
  EXPECT_EQ(-1, killed.status);
  // The workers end with the run, and with them the lock.
  tool_run again = run_again({"-N", nvm_path});
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ("Current 0 Upgraded 3\n", again.out);
  EXPECT_EQ(3u, count_of(again.err, "Resuming upgrade from")) << again.err;
  nlohmann::json report = stop_sim(0);
  for (const auto &device : report["devices"]) expect_own_pib_on_new_firmware(device);
}

// A run killed mid-restart, run again at once: the adapters that miss its
// discovery are looked for by address, on every interface. One that answers
// (here on the second interface) is resumed after the others; one gone from
// the network is named, its record kept, and the run ends with status 1.
TEST_F(Parallel, ARecordWhoseAdapterIsGoneIsNamedAndTheRunEndsWithStatus1) {
  add_link(0);
  add_link(1);
  start_sim(0, devices_json({out_of_date(1, 3000)}));
  start_sim(1, devices_json({out_of_date(4, 3000)}));
  kill_once_recorded({"-j", "2", "-N", nvm_path}, 2);
  stop_sim(0);
  stop_sim(1);

  // Adapter 1 is gone; adapter 4 lets the discovery request go unanswered.
  start_sim(0, devices_json({out_of_date(2), out_of_date(3)}));
  start_sim(1, devices_json({out_of_date(4, 300, fault("drop_confirm", "DEVICE_VERSION", 1))}));
  tool_run run = run_again({"-N", nvm_path});
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_EQ("", run.out);
  // The report is held while its devices are read: a loop over a member of
  // the temporary would read it after it was freed.
  nlohmann::json report = stop_sim(0);
  for (const auto &device : report["devices"]) expect_own_pib_on_new_firmware(device);
  nlohmann::json found = stop_sim(1)["devices"][0];
  expect_own_pib_on_new_firmware(found);
  std::string compact = address_of(4);
  compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
  std::string prefix = "nic2 " + address_of(4);
  EXPECT_TRUE(std::regex_match(
      lines_about(run.err, address_of(4)),
      std::regex(prefix + " Resuming upgrade from " + work + "/" + compact +
                 "-[0-9]{8}T[0-9]{6}Z\\.pib\n" + prefix + " Firmware upgraded to build 4235\n")))
      << run.err;
  // Named last, after every other adapter's lines.
  std::string gone = lines_about(run.err, address_of(1));
  EXPECT_TRUE(std::regex_match(gone, silent_line(1))) << run.err;
  EXPECT_EQ(run.err.size() - gone.size(), run.err.rfind(gone)) << run.err;
  EXPECT_EQ(std::vector<std::string>{"00B052000101.resume"}, files_ending(".resume"));
}

// The killed run of eight at once, run again at once while half of them are
// restarting: every adapter is resumed to its own PIB or named, and one that
// never comes back makes the run end with status 1.
TEST_F(Parallel, AKilledRunOfEightIsResumedOrNamedByTheNextRunStartedAtOnce) {
  add_link(0);
  std::vector<std::string> devices;
  for (int n = 1; n <= 4; ++n) devices.push_back(out_of_date(n, 200));
  for (int n = 5; n <= 7; ++n) devices.push_back(out_of_date(n, 6000));
  devices.push_back(out_of_date(8, 200, "\"never_return\": true"));
  start_sim(0, devices_json(devices));
  // By then the first four are past their first restart and the next three
  // well inside theirs.
  kill_once_recorded({"-j", "8", "-N", nvm_path}, 8, std::chrono::milliseconds(1500));
  // The three in a 6 s restart and the one that never returns are certainly
  // unfinished; the first four may have finished before the kill on a slow
  // host (a sanitized build), their records then gone.
  std::vector<std::string> left = files_ending(".resume");
  for (int n = 5; n <= 8; ++n)
    ASSERT_NE(left.end(), std::find(left.begin(), left.end(), record_of(n))) << n;

  tool_run again = run_again({"-j", "8", "-N", nvm_path});
  EXPECT_EQ(1, again.status) << again.err;
  EXPECT_EQ("", again.out);
  nlohmann::json report = stop_sim(0);  // held while its devices are read
  for (const auto &device : report["devices"]) {
    std::string address = device["address"].get<std::string>();
    if (address == address_of(8)) {
      EXPECT_TRUE(std::regex_match(lines_about(again.err, address), silent_line(8))) << again.err;
      continue;
    }
    expect_own_pib_on_new_firmware(device);
    // Every record the kill left is resumed; an adapter it did not leave one
    // for was done, and is current.
    std::string compact = address;
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    bool recorded = std::find(left.begin(), left.end(), compact + ".resume") != left.end();
    EXPECT_EQ(recorded ? 1u : 0u,
              count_of(lines_about(again.err, address), " Resuming upgrade from "))
        << again.err;
    if (!recorded) {
      EXPECT_EQ(1u, count_of(lines_about(again.err, address), " Firmware is up-to-date"))
          << again.err;
    }
  }
  EXPECT_EQ(std::vector<std::string>{"00B052000108.resume"}, files_ending(".resume"));
}

TEST_F(Parallel, BadJobCountsAndVerboseWithJobsAreRefusedBeforeAnyFrame) {
  add_link(0);
  start_sim(0, devices_json({out_of_date(1)}));
  struct refusal {
    std::vector<std::string> arguments;
    std::string line;
  } refusals[] = {
      {{"-j", "0"}, "plc-upgrade: Option 'j' needs a number from 1 to 64\n"},
      {{"-j", "65"}, "plc-upgrade: Option 'j' needs a number from 1 to 64\n"},
      {{"-j", "two"}, "plc-upgrade: Option 'j' needs a number from 1 to 64\n"},
      {{"-v", "-j", "2"},
       "plc-upgrade: Option 'v' can't go with 'j' above 1: the frame dumps would interleave\n"},
      {{"-j", "2", "-v"},
       "plc-upgrade: Option 'v' can't go with 'j' above 1: the frame dumps would interleave\n"},
  };
  for (const refusal &r : refusals) {
    std::vector<std::string> arguments = r.arguments;
    arguments.insert(arguments.end(), {"-N", nvm_path});
    tool_run run = run_tool(arguments);
    EXPECT_EQ(1, run.status) << r.line;
    EXPECT_EQ(r.line, run.err);
    EXPECT_EQ("", run.out);
  }
  EXPECT_EQ(0u, stop_sim(0)["devices"][0]["requests"].size());
}

}  // namespace
