// The run lock: a refused run names the holder at once however many refused
// runs came before it, two state folders in one network namespace still run
// one at a time, and a user who may not write the state folder can neither
// keep a run out nor make it hang.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";

class RunLock : public NetworkTest {};

std::string busy_line(const std::string &program, pid_t holder) {
  return program + ": Another plc-upgrade or plcctl is running (pid " + std::to_string(holder) +
         ", user root)\n";
}

TEST_F(RunLock, EveryRefusedRunNamesTheHolderAtOnce) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 300")}));
  const std::string other_state = work + "/other-state";
  ASSERT_EQ(0, mkdir(other_state.c_str(), 0700));
  std::vector<tool_run> refused;
  std::vector<double> seconds;
  tool_run elsewhere;
  pid_t holder = 0;
  tool_run first =
      run_tool_watched({"-N", nvm_path}, false, [&](pid_t pid, const std::string &err) {
        if (holder != 0 || err.find("User PIB saved in") == std::string::npos) return;
        holder = pid;
        // Stopped, the holder keeps the lock for as long as the refused runs
        // take; a refused run that waited on it would wait until its limit.
        kill(pid, SIGSTOP);
        time_limit_s = 10;
        for (int n = 1; n <= 20; ++n) {
          auto start = std::chrono::steady_clock::now();
          refused.push_back(n % 2 ? run_plcctl({"list"}) : run_tool({"-N", nvm_path}));
          seconds.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // A run with a state folder of its own, in the same network namespace.
        setenv("PLC_UPGRADE_STATE_DIR", other_state.c_str(), 1);
        elsewhere = run_plcctl({"list"});
        setenv("PLC_UPGRADE_STATE_DIR", work.c_str(), 1);
        time_limit_s = 180;
        kill(pid, SIGKILL);
      });
  ASSERT_NE(0, holder) << first.err;
  EXPECT_EQ(-1, first.status);
  ASSERT_EQ(20u, refused.size());
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE("refused run " + std::to_string(i + 1));
    EXPECT_EQ(1, refused[i].status);
    EXPECT_EQ("", refused[i].out);
    EXPECT_EQ(busy_line(i % 2 == 0 ? "plcctl" : "plc-upgrade", holder), refused[i].err);
  }
  // Not judged here (the machine may be busy): the figures for the record.
  std::printf("refused run 6: %.3f s, refused run 20: %.3f s\n", seconds[5], seconds[19]);
  RecordProperty("refused_run_6_ms", static_cast<int>(seconds[5] * 1000));
  RecordProperty("refused_run_20_ms", static_cast<int>(seconds[19] * 1000));
  EXPECT_EQ(1, elsewhere.status);
  EXPECT_EQ("", elsewhere.out);
  EXPECT_EQ(busy_line("plcctl", holder), elsewhere.err);
}

// A program of the test's, run as nobody, holding the run lock's name.
struct squatter {
  pid_t pid = -1;
  int input = -1;  // closing it ends the squatter
};

squatter start_squatter(const char *mode) {
  squatter started;
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return started;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
          LOCK_SQUATTER_PATH, mode, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  started.input = input[1];
  pollfd ready = {output[0], POLLIN, 0};
  char line[8] = {};
  if (pid > 0 && poll(&ready, 1, 10000) == 1 && read(output[0], line, 6) == 6 &&
      std::string(line) == "ready\n")
    started.pid = pid;
  close(output[0]);
  return started;
}

void end_squatter(squatter *held) {
  close(held->input);
  if (held->pid > 0) waitpid(held->pid, nullptr, 0);
}

TEST_F(RunLock, ANameHeldByAUserWithoutRightsIsPassedOver) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 5000)}));
  // A run kept out or hanging would end at this limit.
  time_limit_s = 20;
  for (const char *mode : {"bind", "listen", "queued"}) {
    SCOPED_TRACE(mode);
    squatter held = start_squatter(mode);
    ASSERT_GT(held.pid, 0) << "the squatter did not start";
    const std::string ignoring =
        "Ignoring a run lock held by user nobody (pid " + std::to_string(held.pid) + ")\n";
    tool_run list = run_plcctl({"list"});
    EXPECT_EQ(0, list.status);
    EXPECT_EQ("plcctl: " + ignoring, list.err);
    EXPECT_EQ(
        "INTERFACE  ADDRESS            TYPE     BUILD  STATE           VERSION\n"
        "plc0       " +
            A + "  INT6000   5000  current         MAC-SIM-5000\n",
        list.out);
    tool_run upgrade = run_tool({"-N", nvm_path});
    EXPECT_EQ(2, upgrade.status);
    EXPECT_EQ("Current 1 Upgraded 0\n", upgrade.out);
    EXPECT_EQ("plc-upgrade: " + ignoring + "nic1 " + A + " Firmware is up-to-date\n", upgrade.err);
    end_squatter(&held);
  }
}

}  // namespace
