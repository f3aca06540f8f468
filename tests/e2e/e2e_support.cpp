/*
 * Runs the upgrade tool and plcctl as child processes against simulated adapters, and gathers what
 * they print, save and do to the devices. A test's link joins the network its tools run in to a
 * far network where the simulator listens, so the link must exist before its simulator starts.
 * Devices and faults are described as JSON text, handed to the simulator in a file. Stopping a
 * simulator yields its report, which the checks read together with the backups left in the work
 * folder. That folder is also the children's current directory and state folder, and teardown
 * removes it.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/common.h"

const char *const TOOL_PATH = PLC_UPGRADE_PATH;
const char *const PLCCTL_PATH = PLCCTL_PROGRAM_PATH;
const char *const SIM_PATH = PLC_SIM_PATH;

// GoogleTest runs TearDown even when this skips or fails, so TearDown has to cope with whichever
// of these steps were not reached.
void NetworkTest::SetUp() {
  std::string why;
  if (!netns::enter_private_network(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(netns::create_far_network(&far, &why)) << why;
  char folder[] = "/tmp/plc-e2e.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  work = folder;
  // Every program a test starts keeps its state in the work folder, never in
  // the host's own state folder.
  setenv("PLC_UPGRADE_STATE_DIR", work.c_str(), 1);
  ASSERT_TRUE(write_samples(work)) << "plc-sim --samples failed";
  nvm_path = work + "/sample.nvm";
}

// Runs the simulator in its sample-writing mode and waits for it. An nvm_size of 0 leaves the
// option out, so the simulator's own default applies.
bool NetworkTest::write_samples(const std::string &folder, size_t nvm_size) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> arguments = {SIM_PATH, "--samples", folder};
  if (nvm_size > 0) {
    arguments.push_back("--nvm-size");
    arguments.push_back(std::to_string(nvm_size));
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> argv;
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(SIM_PATH, argv.data());
    // _exit, not exit: the child must not run the exit handlers or flush the stdio buffers it
    // copied from the test process. A failed execv thus becomes status 127, which the caller sees
    // as false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Simulators end before the far network they run in is closed. An empty `work` means SetUp never
// made the folder, so there is nothing to remove.
void NetworkTest::TearDown() {
  for (pid_t &pid : sims_) {
    if (pid > 0) netns::end_process(pid);
    pid = -1;
  }
  netns::close_far_network(&far);
  if (!work.empty()) std::filesystem::remove_all(work);
}

// Link i joins plc<i>, on the tools' side, to dev<i>, in the far network. start_sim(i) listens on
// dev<i>, so call this first with the same number.
void NetworkTest::add_link(int i, int mtu) {
  std::string why;
  ASSERT_TRUE(
      netns::create_link(far, "plc" + std::to_string(i), "dev" + std::to_string(i), mtu, &why))
      << why;
}

// Returns once the simulator says it is ready, so that a tool run straight afterwards finds its
// devices listening. The device file and the log are rewritten at each start, which lets a test
// stop simulator i and start it again with other devices.
void NetworkTest::start_sim(int i, const std::string &devices) {
  std::string name = std::to_string(i);
  std::string device_file = work + "/devices" + name + ".json";
  std::ofstream(device_file) << devices;
  std::string log = work + "/sim" + name + ".log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  std::string why;
  pid_t pid = netns::spawn_in_far_network(
      far,
      {SIM_PATH, "-i", "dev" + name, "-d", device_file, "-r", work + "/report" + name + ".json"},
      &why, log_fd);
  close(log_fd);
  ASSERT_GT(pid, 0) << why;
  // Recorded before the wait below, so TearDown still ends a simulator that never reports ready.
  sims_[static_cast<size_t>(i)] = pid;
  // Up to 500 looks 10 ms apart, about five seconds. Each look rereads the whole log from its
  // start.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("devices on") != std::string::npos) return;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped it, and the system may reuse the number: forgetting it keeps
      // TearDown from signalling some other process.
      sims_[static_cast<size_t>(i)] = -1;
      FAIL() << "plc-sim ended: " << text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "plc-sim did not start";
}

// The report is read only after the simulator has been told to end. A missing report gives a null
// value and an unparsable one a discarded value, instead of an exception; expect_unchanged fails
// on either because it is not an object.
nlohmann::json NetworkTest::stop_sim(int i) {
  pid_t &pid = sims_[static_cast<size_t>(i)];
  if (pid > 0) netns::end_process(pid);
  pid = -1;
  std::ifstream in(work + "/report" + std::to_string(i) + ".json");
  if (!in) return nlohmann::json();
  return nlohmann::json::parse(in, nullptr, false);
}

static void drain(int fd, std::string *into, bool *open) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  // End of file and a read error both close the stream. On Linux a pseudo-terminal's master
  // reports EIO, not end of file, once its last slave descriptor is closed.
  if (n > 0)
    into->append(buffer, static_cast<size_t>(n));
  else
    *open = false;
}

tool_run NetworkTest::run_tool(const std::vector<std::string> &arguments) {
  return run(TOOL_PATH, arguments, false);
}

tool_run NetworkTest::run_tool_on_terminal(const std::vector<std::string> &arguments) {
  return run(TOOL_PATH, arguments, true);
}

tool_run NetworkTest::run_tool_watched(const std::vector<std::string> &arguments, bool terminal,
                                       const watcher &watch) {
  return run(TOOL_PATH, arguments, terminal, watch);
}

tool_run NetworkTest::run_plcctl_watched(const std::vector<std::string> &arguments, bool terminal,
                                         const watcher &watch) {
  return run(PLCCTL_PATH, arguments, terminal, watch);
}

tool_run NetworkTest::run_plcctl(const std::vector<std::string> &arguments) {
  return run(PLCCTL_PATH, arguments, false);
}

tool_run NetworkTest::run_plcctl_on_terminal(const std::vector<std::string> &arguments) {
  return run(PLCCTL_PATH, arguments, true);
}

// Starts the program in the work folder and collects both streams until they close or the time
// limit passes. With `terminal`, only standard error is a terminal; standard output stays a pipe.
// `watch`, if given, is called with the child's pid and the errors read so far, so a test can act
// in the middle of a run.
tool_run NetworkTest::run(const char *program, const std::vector<std::string> &arguments,
                          bool terminal, const watcher &watch) {
  tool_run run;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (terminal) {
    struct termios raw;
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) return run;
    tcgetattr(err_pipe[1], &raw);
    // Raw mode stops the terminal from turning each \n into \r\n, so the text compares equal to
    // what a pipe would carry.
    cfmakeraw(&raw);
    tcsetattr(err_pipe[1], TCSANOW, &raw);
    // openpty takes no close-on-exec flag, so it is set here, as pipe2 does for the pipes. The
    // copies dup2 makes in the child do not inherit it and survive execv.
    fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(126);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or the streams would never reach their end and the
  // loop would run to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
  while (out_open || err_open) {
    // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop
    // while the other is still open.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // The timeout bounds how long a silent child can delay the next step: 10 ms for the watcher's
    // next call, or one second for the deadline check.
    if (poll(fds, 2, watch ? 10 : 1000) < 0) break;
    if (fds[0].revents) drain(out_pipe[0], &run.out, &out_open);
    if (fds[1].revents) drain(err_pipe[0], &run.err, &err_open);
    if (watch && (out_open || err_open)) watch(pid, run.err);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);  // our own child, stuck: the test fails on its status
      break;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the SIGKILL above, gives -1, which no exit status can
  // equal.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A file that can't be opened reads as empty.
std::vector<uint8_t> NetworkTest::read_file(const std::string &path) const {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Looks only at the top level of the work folder, and the names come in no particular order. The
// size test keeps the subtraction from wrapping round on a name shorter than the suffix.
std::vector<std::string> NetworkTest::files_ending(const std::string &suffix) const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(work)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  return names;
}

// `extra` is raw JSON members without a leading comma: "\"restart_ms\": 300" with build 4000 ends
// the object as "build": 4000, "restart_ms": 300}.
std::string device_json(const std::string &address, uint32_t build, const std::string &extra) {
  std::string text = "{\"address\": \"" + address + "\", \"build\": " + std::to_string(build);
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

// The three lines of one successful upgrade, meant for regex_match over the whole text. It is tied
// to nic1 and build 4235, and takes a backup name without the numeric ending that backups_of also
// accepts.
std::regex upgraded_lines(const std::string &address) {
  std::string compact = address;
  compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
  return std::regex("nic1 " + address + " Firmware is out-of-date\n" + "nic1 " + address +
                    " User PIB saved in /[^\n]*/" + compact + "-[0-9]{8}T[0-9]{6}Z\\.pib\n" +
                    "nic1 " + address + " Firmware upgraded to build 4235\n");
}

std::string devices_json(const std::vector<std::string> &devices) {
  std::string text = "{\"devices\": [";
  for (size_t i = 0; i < devices.size(); ++i) text += (i ? ", " : "") + devices[i];
  return text + "]}";
}

// Matches the full name pattern, address without colons and then a UTC time, so a file such as
// 00B052000101-x.pib is not counted. The order is that of files_ending: unsorted.
std::vector<std::string> NetworkTest::backups_of(const std::string &address) const {
  std::string compact = address;
  compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
  const std::regex name(compact + "-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.pib");
  std::vector<std::string> names;
  for (const std::string &file : files_ending(".pib"))
    if (std::regex_match(file, name)) names.push_back(file);
  return names;
}

// Demands exactly one backup, the same bytes as `served`, and mode 0600. The mask 07777 makes a
// set-user-ID, set-group-ID or sticky bit fail too.
void NetworkTest::expect_backup_of(const std::string &address, const std::vector<uint8_t> &served) {
  std::vector<std::string> names = backups_of(address);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(served, read_file(work + "/" + names[0]));
  struct stat status;
  ASSERT_EQ(0, stat((work + "/" + names[0]).c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

// Judges by the requests the device received, so one it refused counts as well. `device` is one
// entry of a report's "devices".
void NetworkTest::expect_unchanged(const nlohmann::json &device) {
  static const char *const changing_requests[] = {"FACTORY_DEFAULTS.REQ", "WRITE_MODULE.REQ",
                                                  "KEYED_FLASH.REQ", "FLASH_MODULE.REQ"};
  ASSERT_TRUE(device.is_object());
  for (const auto &request : device["requests"])
    for (const char *changing : changing_requests) EXPECT_NE(changing, request["request"]);
  EXPECT_EQ(0, device["restarts"]);
}

// A status or length of 0 is left out of the text. Numbers are written in decimal, as JSON has no
// hexadecimal: a status of 0x14 becomes 20.
std::string fault_object(const std::string &kind, const std::string &request, int nth, int status,
                         int length) {
  std::string text = "{\"kind\": \"" + kind + "\", \"request\": \"" + request +
                     "\", \"nth\": " + std::to_string(nth);
  if (status) text += ", \"status\": " + std::to_string(status);
  if (length) text += ", \"length\": " + std::to_string(length);
  return text + "}";
}

// Gives a member, not an object, ready to be joined into device_json's `extra`.
std::string faults_field(const std::vector<std::string> &faults) {
  std::string text = "\"faults\": [";
  for (size_t i = 0; i < faults.size(); ++i) text += (i ? ", " : "") + faults[i];
  return text + "]";
}

std::string fault(const std::string &kind, const std::string &request, int nth, int status) {
  return faults_field({fault_object(kind, request, nth, status)});
}

// sha256sum prints 64 hex digits before the file name. Fewer than 64 characters, as when the file
// can't be read, gives an empty string.
std::string sha256_of_file(const std::string &path) {
  std::string command = "sha256sum '" + path + "'";
  FILE *pipe = popen(command.c_str(), "r");
  char text[65] = {};
  if (!pipe || std::fread(text, 1, 64, pipe) != 64) text[0] = '\0';
  if (pipe) pclose(pipe);
  return text;
}

// Runs one failing upgrade of a build 4000 device. `c.device` follows a comma, so it must hold at
// least one JSON member. `c.changed` picks the ending: either one backup, named in the errors
// before and after `c.expected`, or no backup and a device that got no changing request.
void UpgradeFaultTest::run_case(const fault_case &c) {
  SCOPED_TRACE(c.name);
  const std::string a = "00:B0:52:00:00:0A";
  add_link(0);
  start_sim(0, devices_json({device_json(a, 4000, "\"restart_ms\": 400, " + c.device)}));
  tool_run run = run_tool({"-N", nvm_path});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  std::string head = "nic1 " + a + " Firmware is out-of-date\n";
  std::vector<std::string> names = backups_of(a);
  if (c.changed) {
    ASSERT_EQ(1u, names.size());
    head += "nic1 " + a + " User PIB saved in " + work + "/" + names[0] + "\n";
  }
  std::string note;
  if (c.changed) {
    // The last line says where the configuration is and the two ways on.
    std::string path = work + "/" + names[0];
    note = "nic1 " + a + " configuration saved in " + path +
           "; run plc-upgrade again to finish, or plcctl restore " + path + "\n";
  }
  EXPECT_EQ(head + c.expected + note, run.err);

  nlohmann::json device = stop_sim(0)["devices"][0];
  if (c.changed) {
    expect_backup_of(a, read_file(work + "/pib-variant1.pib"));
  } else {
    EXPECT_TRUE(names.empty());
    expect_unchanged(device);
  }
}
