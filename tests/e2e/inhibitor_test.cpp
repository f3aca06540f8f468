// The shutdown inhibitor: while a device is in its window the run holds a
// logind lock on "shutdown:sleep" in "block" mode, and only then; without a
// system bus or without logind the run goes on and says so once with -v.
// logind is dbusmock's template on a private bus that the tools reach through
// DBUS_SYSTEM_BUS_ADDRESS; the host's own bus is never used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";
const std::string C = "00:B0:52:00:00:0C";
// Debian's python3-dbusmock is a module of the system's interpreter.
const char *const PYTHON = "/usr/bin/python3";
const char *const LOGIND = "org.freedesktop.login1";
const char *const LOGIND_PATH = "/org/freedesktop/login1";
const char *const MANAGER = "org.freedesktop.login1.Manager";

// One entry of logind's ListInhibitors.
struct inhibitor {
  std::string what, who, why, mode;
};

// Runs `argv` (searched in PATH) with its output thrown away; its exit status,
// or -1.
int quiet_status(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether the upgrade of the device at `address` has reached, on a terminal,
// its first restart wait after the backup (restart 1), or its third, after
// the user PIB's download (restart 3).
bool reached_restart(const std::string &err, const std::string &address, int restart) {
  const std::string device = "nic1 " + address + " ";
  std::vector<std::string> steps = {"User PIB saved in", "waiting for the device"};
  if (restart == 3)
    steps = {"User PIB saved in", "downloading firmware", "waiting for the device",
             "downloading PIB", "waiting for the device"};
  size_t at = 0;
  for (const std::string &step : steps) {
    at = err.find(device + step, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

class Inhibitor : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (quiet_status({PYTHON, "-c", "import dbusmock.templates.logind"}) != 0)
      GTEST_SKIP() << "no python3-dbusmock (scripts/bootstrap installs it)";
    if (quiet_status({"dbus-daemon", "--version"}) != 0)
      GTEST_SKIP() << "no dbus-daemon (scripts/bootstrap installs it)";
    const char *saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    had_address_ = saved != nullptr;
    if (saved) saved_address_ = saved;
    // Until a test says otherwise, a bus that is not there.
    point_tools_at("unix:path=" + work + "/no-bus");
  }

  void TearDown() override {
    if (client_) sd_bus_flush_close_unref(client_);
    client_ = nullptr;
    for (pid_t *pid : {&logind_, &bus_}) {
      if (*pid > 0) netns::end_process(*pid);
      *pid = -1;
    }
    if (had_address_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    NetworkTest::TearDown();
  }

  // The tools started from now on take `address` as the system bus.
  static void point_tools_at(const std::string &address) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  // A private bus in the work folder, which the tools and the mock take as
  // the system bus, and this test's own connection to it.
  void start_bus() {
    int address_pipe[2];
    ASSERT_EQ(0, pipe2(address_pipe, O_CLOEXEC));
    std::string listen = "--address=unix:path=" + work + "/system_bus_socket";
    std::string log = work + "/bus.log";
    bus_ = fork();
    if (bus_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      dup2(address_pipe[1], 3);  // not close-on-exec: the daemon writes its address there
      execlp("dbus-daemon", "dbus-daemon", "--session", listen.c_str(), "--nofork", "--nopidfile",
             "--print-address=3", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(address_pipe[1]);
    std::string address;
    char c;
    pollfd ready = {address_pipe[0], POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1 && read(address_pipe[0], &c, 1) == 1 && c != '\n')
      address += c;
    close(address_pipe[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    point_tools_at(address);
    ASSERT_LE(0, sd_bus_new(&client_));
    ASSERT_LE(0, sd_bus_set_address(client_, address.c_str()));
    ASSERT_LE(0, sd_bus_set_bus_client(client_, 1));
    ASSERT_LE(0, sd_bus_start(client_));
  }

  // logind, as dbusmock's template mocks it, on the private bus.
  void start_logind() {
    std::string log = work + "/logind.log";
    logind_ = fork();
    if (logind_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(PYTHON, PYTHON, "-m", "dbusmock", "--system", "--template", "logind",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int attempt = 0; attempt < 1500; ++attempt) {
      int owned = 0;
      sd_bus_message *reply = nullptr;
      if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                             LOGIND) >= 0)
        sd_bus_message_read(reply, "b", &owned);
      sd_bus_message_unref(reply);
      if (owned) return;
      int status;
      if (waitpid(logind_, &status, WNOHANG) == logind_) {
        logind_ = -1;
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        FAIL() << "the logind mock ended: " << text.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the logind mock did not start";
  }

  // The locks the mock holds now.
  std::vector<inhibitor> list_inhibitors() {
    std::vector<inhibitor> list;
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(client_, LOGIND, LOGIND_PATH, MANAGER, "ListInhibitors", &failure,
                           &reply, "") < 0) {
      ADD_FAILURE() << "ListInhibitors: " << (failure.message ? failure.message : "?");
      sd_bus_error_free(&failure);
      return list;
    }
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") > 0) {
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
        list.push_back({what, who, why, mode});
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return list;
  }

  // The locks the mock holds once it has seen the descriptors of ended locks
  // close, which it learns a moment after they are.
  std::vector<inhibitor> settled_inhibitors() {
    std::vector<inhibitor> list = list_inhibitors();
    for (int attempt = 0; attempt < 200 && !list.empty(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      list = list_inhibitors();
    }
    return list;
  }

  // The arguments of every Inhibit call the mock received, in order.
  std::vector<std::vector<std::string>> inhibit_calls() {
    std::vector<std::vector<std::string>> calls;
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(client_, LOGIND, LOGIND_PATH, "org.freedesktop.DBus.Mock", "GetCalls",
                           nullptr, &reply, "") < 0) {
      ADD_FAILURE() << "GetCalls failed";
      return calls;
    }
    sd_bus_message_enter_container(reply, 'a', "(tsav)");
    while (sd_bus_message_enter_container(reply, 'r', "tsav") > 0) {
      uint64_t time;
      const char *method;
      sd_bus_message_read(reply, "ts", &time, &method);
      std::vector<std::string> arguments;
      sd_bus_message_enter_container(reply, 'a', "v");
      char type;
      const char *contents;
      while (sd_bus_message_peek_type(reply, &type, &contents) > 0) {
        sd_bus_message_enter_container(reply, 'v', contents);
        const char *text = nullptr;
        if (std::string(contents) == "s")
          sd_bus_message_read(reply, "s", &text);
        else
          sd_bus_message_skip(reply, contents);
        arguments.push_back(text ? text : "");
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      if (std::string(method) == "Inhibit") calls.push_back(arguments);
    }
    sd_bus_message_unref(reply);
    return calls;
  }

  sd_bus *client_ = nullptr;

 private:
  pid_t bus_ = -1;
  pid_t logind_ = -1;
  bool had_address_ = false;
  std::string saved_address_;
};

TEST_F(Inhibitor, EachUpgradeHoldsTheLockFromItsBackupToItsVerification) {
  add_link(0);
  // The last to answer is checked first: C, then B, current, with no window,
  // then A.
  const std::string restarts = "\"restart_ms\": 1000";
  start_sim(0, devices_json({device_json(A, 4100, restarts), device_json(B, 5000),
                             device_json(C, 4100, restarts)}));
  start_bus();
  start_logind();
  ASSERT_FALSE(HasFatalFailure());

  // What the mock holds at each look from the first backup on, and at which
  // looks each upgraded device was in its first and in its third restart.
  std::vector<std::vector<inhibitor>> looks;
  std::map<std::string, size_t> first_restart, third_restart;
  tool_run run = run_tool_watched({"-N", nvm_path}, true, [&](pid_t, const std::string &err) {
    if (err.find("User PIB saved in") == std::string::npos) return;
    looks.push_back(list_inhibitors());
    for (const std::string &address : {A, C}) {
      if (!first_restart.count(address) && reached_restart(err, address, 1))
        first_restart[address] = looks.size() - 1;
      if (!third_restart.count(address) && reached_restart(err, address, 3))
        third_restart[address] = looks.size() - 1;
    }
  });
  EXPECT_EQ(2, run.status) << run.err;
  EXPECT_EQ("Current 1 Upgraded 2\n", run.out);

  for (const std::string &address : {C, A}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(first_restart.count(address) && third_restart.count(address)) << run.err;
    // One lock at every look through the device's restarts, and it names
    // that device: the one before it was released.
    for (size_t i = first_restart[address]; i <= third_restart[address]; ++i) {
      ASSERT_EQ(1u, looks[i].size()) << "look " << i;
      EXPECT_EQ("shutdown:sleep", looks[i][0].what);
      EXPECT_EQ("block", looks[i][0].mode);
      EXPECT_EQ("plc-upgrade", looks[i][0].who);
      EXPECT_NE(std::string::npos, looks[i][0].why.find(address)) << looks[i][0].why;
      if (HasFailure()) break;
    }
  }

  // None is left after the run; one was taken per window, none for B.
  EXPECT_TRUE(settled_inhibitors().empty());
  std::vector<std::vector<std::string>> calls = inhibit_calls();
  ASSERT_EQ(2u, calls.size());
  for (const std::vector<std::string> &call : calls) {
    ASSERT_EQ(4u, call.size());
    EXPECT_EQ("shutdown:sleep", call[0]);
    EXPECT_EQ("block", call[3]);
  }
  nlohmann::json devices = stop_sim(0)["devices"];
  EXPECT_EQ(4235, devices[0]["build"]);
  EXPECT_EQ(4235, devices[2]["build"]);
}

TEST_F(Inhibitor, PlcctlRestoreHoldsTheLockWhileTheAdapterRestarts) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 1000")}));
  start_bus();
  start_logind();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<inhibitor> in_restart;
  bool looked = false;
  tool_run run = run_plcctl_watched(
      {"restore", "pib-variant2.pib", A}, true, [&](pid_t, const std::string &err) {
        if (looked || err.find("waiting for the device") == std::string::npos) return;
        looked = true;
        in_restart = list_inhibitors();
      });
  EXPECT_EQ(0, run.status) << run.err;
  ASSERT_EQ(1u, in_restart.size()) << run.err;
  EXPECT_EQ("shutdown:sleep", in_restart[0].what);
  EXPECT_EQ("block", in_restart[0].mode);
  EXPECT_EQ("plcctl", in_restart[0].who);
  EXPECT_TRUE(settled_inhibitors().empty());
  EXPECT_EQ(1u, inhibit_calls().size());
}

// Without the lock the upgrade goes on: with -v one line says why, however
// many devices it upgrades; without -v nothing is said. A bus that never
// answers holds each window up 2 seconds at most.
TEST_F(Inhibitor, WithoutTheLockTheUpgradeGoesOnAndSaysSoOnceWithVerbose) {
  add_link(0);
  // Connections to it wait in its backlog, never answered.
  std::string silent_path = work + "/silent_bus_socket";
  int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_LE(0, silent);
  sockaddr_un silent_address = {};
  silent_address.sun_family = AF_UNIX;
  std::strncpy(silent_address.sun_path, silent_path.c_str(), sizeof silent_address.sun_path - 1);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr *>(&silent_address), sizeof silent_address));
  ASSERT_EQ(0, listen(silent, 16));

  enum bus_kind { NO_BUS, SILENT_BUS, NO_LOGIND };
  struct setting {
    const char *name;
    bus_kind bus;
    bool verbose;
    const char *reason;  // a pattern, after "No shutdown inhibitor: "
  };
  const setting settings[] = {
      {"no bus, -v", NO_BUS, true, "can't reach the system bus: No such file or directory"},
      {"no bus", NO_BUS, false, ""},
      {"silent bus, -v", SILENT_BUS, true,
       "no answer from logind on the system bus within 2 seconds"},
      {"bus without logind, -v", NO_LOGIND, true, "logind: [^\n]+"},
      {"bus without logind", NO_LOGIND, false, ""},
  };
  const std::string restarts = "\"restart_ms\": 300";
  for (const setting &s : settings) {
    SCOPED_TRACE(s.name);
    if (s.bus == NO_BUS) point_tools_at("unix:path=" + work + "/no-bus");
    if (s.bus == SILENT_BUS) point_tools_at("unix:path=" + silent_path);
    if (s.bus == NO_LOGIND && !client_) start_bus();
    ASSERT_FALSE(HasFatalFailure());
    start_sim(0, devices_json({device_json(A, 4100, restarts), device_json(B, 4100, restarts)}));
    std::vector<std::string> arguments = {"-N", nvm_path};
    if (s.verbose) arguments.insert(arguments.begin(), "-v");
    tool_run run = run_tool(arguments);
    EXPECT_EQ(0, run.status) << run.err;
    // Out-of-date, saved and upgraded for each device, and with -v the one
    // line.
    std::string device_lines = "(nic1 [0-9A-F:]+ [^\n]+\n){3}";
    std::string pattern = device_lines + device_lines;
    if (s.verbose) {
      // The line comes as the first device's window opens, after its backup.
      std::string line = "nic1 [0-9A-F:]+ [^\n]+\n";
      pattern = "Interface nic1 is plc0\n" + line + line +
                "plc-upgrade: No shutdown inhibitor: " + s.reason + "\n" + line + device_lines;
    } else {
      EXPECT_EQ("Current 0 Upgraded 2\n", run.out);
    }
    EXPECT_TRUE(std::regex_match(run.err, std::regex(pattern))) << run.err;
    nlohmann::json report = stop_sim(0);
    for (const auto &device : report["devices"]) EXPECT_EQ(4235, device["build"]);
  }
  close(silent);
}

}  // namespace
