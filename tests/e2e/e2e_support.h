// The built plc-upgrade against plc-sim, over veth pairs in private network
// namespaces: the test's own namespace holds only the tool's ends (plc0,
// plc1, ...), numbered nic1, nic2, ... by the tool; the simulators sit on
// the far ends (dev0, dev1, ...) in a namespace of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/netns.h"

struct tool_run {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

class NetworkTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A veth pair plc<i> (here) / dev<i> (far), both up.
  void add_link(int i, int mtu = 0);
  // Starts plc-sim on dev<i> with the devices of `devices_json` (the text of
  // a device file) and waits until it answers.
  void start_sim(int i, const std::string &devices_json);
  // Stops the simulator on dev<i> and returns its report.
  nlohmann::json stop_sim(int i);

  // Runs the tool here, in the work folder, with `arguments` after its name.
  tool_run run_tool(const std::vector<std::string> &arguments);
  // The same with the error stream on a pseudo-terminal (raw: no newline
  // translation), as when a person watches the run.
  tool_run run_tool_on_terminal(const std::vector<std::string> &arguments);
  // Either of the above, calling `watch` with the tool's process id and its
  // error stream so far every 10 ms or so while it runs: for signals aimed at
  // a moment of the run.
  using watcher = std::function<void(pid_t pid, const std::string &err)>;
  tool_run run_tool_watched(const std::vector<std::string> &arguments, bool terminal,
                            const watcher &watch);
  tool_run run_plcctl_watched(const std::vector<std::string> &arguments, bool terminal,
                              const watcher &watch);
  // plcctl, the same way.
  tool_run run_plcctl(const std::vector<std::string> &arguments);
  tool_run run_plcctl_on_terminal(const std::vector<std::string> &arguments);

  std::vector<uint8_t> read_file(const std::string &path) const;
  // Names in the work folder that end with `suffix`.
  std::vector<std::string> files_ending(const std::string &suffix) const;
  // Writes plc-sim's sample files into `folder` (created if need be), the
  // NVM file `nvm_size` bytes long; false if plc-sim fails.
  bool write_samples(const std::string &folder, size_t nvm_size = 0);

  // The user PIB backups the tool left in the work folder for the device at
  // `address` ("00:B0:52:00:00:0A").
  std::vector<std::string> backups_of(const std::string &address) const;
  // Exactly one backup for `address`, holding the user PIB as the device
  // served it, readable by its owner alone.
  void expect_backup_of(const std::string &address, const std::vector<uint8_t> &served);
  // The device (its entry in a plc-sim report) received no request that
  // changes it, and never restarted.
  static void expect_unchanged(const nlohmann::json &device);

  // How long a program run by the test may take before it is killed (and its
  // status is -1): a guard against a hang, never a measure of speed.
  int time_limit_s = 180;
  std::string work;      // the tool's working folder, and the simulators' files
  std::string nvm_path;  // the sample NVM file (about 1 MiB)
  netns::far_network far;

 private:
  tool_run run(const char *program, const std::vector<std::string> &arguments, bool terminal,
               const watcher &watch = nullptr);
  std::vector<pid_t> sims_ = std::vector<pid_t>(8, -1);
};

extern const char *const TOOL_PATH;
extern const char *const PLCCTL_PATH;
extern const char *const SIM_PATH;

// One device object of a device file; `extra` is appended inside the braces.
std::string device_json(const std::string &address, uint32_t build, const std::string &extra = "");
std::string devices_json(const std::vector<std::string> &devices);

// One fault object; `status` and `length` are left out when 0.
std::string fault_object(const std::string &kind, const std::string &request, int nth,
                         int status = 0, int length = 0);
// A device's "faults" field with the fault objects `faults`.
std::string faults_field(const std::vector<std::string> &faults);
// A "faults" field with one fault.
std::string fault(const std::string &kind, const std::string &request, int nth, int status = 0);

// The two lines on nic1 of a device at `address` ("00:B0:52:00:00:0A") that
// is upgraded: out of date, then its backup's full path, of any time, then
// its new build.
std::regex upgraded_lines(const std::string &address);

// sha256sum of the file at `path`, in lower-case hex.
std::string sha256_of_file(const std::string &path);

// One way an out-of-date device can make its upgrade end.
struct fault_case {
  const char *name;
  std::string device;    // extra fields of the device object
  std::string expected;  // the lines after those of the check (and the backup)
  bool changed;          // the device was changed before the run ended
};

// Runs the tool against one out-of-date device 00:B0:52:00:00:0A (restarts
// of 400 ms) spoilt as `fault_case` says, and checks the end: status 1, no
// summary, the exact lines, and either a backup of the user PIB it served
// or a device that received no request that changes it.
class UpgradeFaultTest : public NetworkTest {
 protected:
  void run_case(const fault_case &c);
};
