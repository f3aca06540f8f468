// Interrupted, killed and repeated runs: a device in the middle of its
// upgrade finishes, or the next run in the same directory finishes it with
// the device's own configuration; and only one run works at a time.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "support/stamped_pib.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
// Restarts long enough to aim a signal at one: the watcher looks every 10 ms
// or so, a hundred times within each restart.
const int RESTART_MS = 1000;
const std::string SLOW_RESTARTS = "\"restart_ms\": " + std::to_string(RESTART_MS);
// Long enough for a restart that a run was cut in to end, wherever in it.
const auto RESTART_OVER = std::chrono::milliseconds(RESTART_MS + 500);

size_t count_of(const std::string &text, const std::string &what, size_t from = 0) {
  size_t count = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// The moments of a run, told from what a terminal shows of it.
enum moment { FIRST_RESTART_WAIT, FIRMWARE_DOWNLOAD, SECOND_RESTART_WAIT };

bool reached(const std::string &err, moment when) {
  size_t saved = err.find("User PIB saved in");
  if (saved == std::string::npos) return false;
  switch (when) {
    case FIRST_RESTART_WAIT:
      return count_of(err, "waiting for the device", saved) > 0;
    case FIRMWARE_DOWNLOAD:
      return err.find("downloading firmware", saved) != std::string::npos;
    case SECOND_RESTART_WAIT: {
      size_t factory = err.find("downloading PIB", saved);
      return factory != std::string::npos && count_of(err, "waiting for the device", factory) > 0;
    }
  }
  return false;
}

class Interrupt : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (IsSkipped()) return;
    add_link(0);
    start_sim(0, devices_json({device_json(A, 4100, SLOW_RESTARTS)}));
    original = read_file(work + "/pib-variant1.pib");
  }

  // A fresh out-of-date device, and no backup of an earlier round.
  void start_again() {
    stop_sim(0);
    for (const std::string &name : backups_of(A)) std::remove((work + "/" + name).c_str());
    start_sim(0, devices_json({device_json(A, 4100, SLOW_RESTARTS)}));
  }

  // Runs the tool on a terminal and sends `signal_number` (`times` times) to
  // it once the run has reached `when`.
  tool_run signalled_run(moment when, int signal_number, int times = 1) {
    bool sent = false;
    return run_tool_watched({"-N", nvm_path}, true, [&](pid_t pid, const std::string &err) {
      if (sent || !reached(err, when)) return;
      for (int i = 0; i < times; ++i) {
        kill(pid, signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sent = true;
    });
  }

  // The device holds its own configuration, stamped, on the new firmware, and
  // `backups` backups of it are kept.
  void expect_device_upgraded_with_its_own_pib(size_t backups = 1) {
    nlohmann::json device = stop_sim(0)["devices"][0];
    EXPECT_EQ(4235, device["build"]);
    EXPECT_EQ(sha256_of_file(nvm_path), device["firmware_sha256"]);
    EXPECT_TRUE(same_bytes(stamped_pib(1, original),
                           read_file(work + "/" + device["user_pib"].get<std::string>())));
    EXPECT_EQ(backups, backups_of(A).size());
    EXPECT_TRUE(files_ending(".resume").empty());
  }

  std::vector<uint8_t> original;
};

TEST_F(Interrupt, ASignalInTheWindowLetsTheDeviceFinishThenEndsTheRun) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    if (signal_number != SIGTERM) start_again();
    tool_run run = signalled_run(FIRST_RESTART_WAIT, signal_number);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(1u, count_of(run.err, "nic1 " + A + " Interrupted: finishing this device first\n"))
        << run.err;
    EXPECT_EQ(run.err.size() - 25, run.err.rfind("plc-upgrade: Interrupted\n")) << run.err;
    expect_device_upgraded_with_its_own_pib();
  }
}

TEST_F(Interrupt, ASecondSignalEndsTheRunAndTheNextRunResumes) {
  tool_run first = signalled_run(FIRST_RESTART_WAIT, SIGTERM, 2);
  EXPECT_EQ(1, first.status);
  std::vector<std::string> backups = backups_of(A);
  ASSERT_EQ(1u, backups.size());
  EXPECT_NE(std::string::npos, first.err.find("Interrupted again")) << first.err;
  EXPECT_NE(std::string::npos,
            first.err.find(work + "/" + backups[0] +
                           ", and running plc-upgrade again resumes the upgrade"))
      << first.err;
  EXPECT_EQ(1u, files_ending(".resume").size());

  std::this_thread::sleep_for(RESTART_OVER);  // the restart it was cut in
  tool_run second = run_tool({"-N", nvm_path});
  EXPECT_EQ(0, second.status) << second.err;
  EXPECT_EQ("Current 0 Upgraded 1\n", second.out);
  EXPECT_EQ("nic1 " + A + " Resuming upgrade from " + work + "/" + backups[0] + "\n" + "nic1 " + A +
                " Firmware upgraded to build 4235\n",
            second.err);
  expect_device_upgraded_with_its_own_pib();
}

TEST_F(Interrupt, AKilledRunIsFinishedByTheNextWithTheDevicesOwnPib) {
  for (moment when : {FIRST_RESTART_WAIT, FIRMWARE_DOWNLOAD, SECOND_RESTART_WAIT}) {
    SCOPED_TRACE(when);
    if (when != FIRST_RESTART_WAIT) start_again();
    tool_run killed = signalled_run(when, SIGKILL);
    EXPECT_EQ(-1, killed.status);
    std::vector<std::string> backups = backups_of(A);
    ASSERT_EQ(1u, backups.size());
    std::this_thread::sleep_for(RESTART_OVER);

    tool_run next = run_tool({"-N", nvm_path});
    EXPECT_EQ(0, next.status) << next.err;
    EXPECT_EQ("Current 0 Upgraded 1\n", next.out);
    std::string resuming = "nic1 " + A + " Resuming upgrade from " + work + "/" + backups[0] + "\n";
    const std::string upgraded = "nic1 " + A + " Firmware upgraded to build 4235\n";
    // A kill aimed at the download may land after the keyed flash on a busy
    // machine; a device on the new firmware is handled as in the last case.
    bool on_new_firmware =
        when == SECOND_RESTART_WAIT ||
        (when == FIRMWARE_DOWNLOAD && next.err.find("User PIB saved") != std::string::npos);
    if (on_new_firmware) {
      // The new firmware runs: what the device holds now is kept first.
      std::vector<std::string> now = backups_of(A);
      ASSERT_EQ(2u, now.size());
      std::string present = now[0] == backups[0] ? now[1] : now[0];
      EXPECT_EQ(
          resuming + "nic1 " + A + " User PIB saved in " + work + "/" + present + "\n" + upgraded,
          next.err);
      expect_device_upgraded_with_its_own_pib(2);
    } else {
      EXPECT_EQ(resuming + upgraded, next.err);
      expect_device_upgraded_with_its_own_pib();
    }
  }
}

TEST_F(Interrupt, AClosedOutputStreamNeverStopsADeviceHalfWay) {
  std::string script = work + "/closed.sh";
  std::ofstream(script) << "cd '" << work << "' || exit 125\n'" << TOOL_PATH << "' -v -N '"
                        << nvm_path << "' 2>closed.err | head -c 4096 >/dev/null\n"
                        << "exit ${PIPESTATUS[0]}\n";
  int status = std::system(("bash '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  std::vector<uint8_t> err = read_file(work + "/closed.err");
  std::string text(err.begin(), err.end());
  EXPECT_NE(std::string::npos, text.find("plc-upgrade: Interrupted\n")) << text;
  expect_device_upgraded_with_its_own_pib();
}

TEST_F(Interrupt, ASecondRunAtOnceRefusesAndTheFirstCompletes) {
  tool_run second, list;
  pid_t holder = 0;
  tool_run first =
      run_tool_watched({"-N", nvm_path}, false, [&](pid_t pid, const std::string &err) {
        if (holder != 0 || err.find("User PIB saved in") == std::string::npos) return;
        holder = pid;
        second = run_tool({"-N", nvm_path});
        list = run_plcctl({"list"});
      });
  // The busy line names the run that holds the lock, as the kernel knows it.
  const std::string busy =
      "Another plc-upgrade or plcctl is running (pid " + std::to_string(holder) + ", user root)\n";
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("", second.out);
  EXPECT_EQ("plc-upgrade: " + busy, second.err);
  EXPECT_EQ(1, list.status);
  EXPECT_EQ("", list.out);
  EXPECT_EQ("plcctl: " + busy, list.err);
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ("Current 0 Upgraded 1\n", first.out);
  expect_device_upgraded_with_its_own_pib();
}

}  // namespace
