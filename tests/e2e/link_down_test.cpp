// The host's own link set down in the middle of a run: the run names the
// interface once, before the lines of the adapters it leaves half-way.
#include <chrono>
#include <regex>
#include <string>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";
// Restarts long enough that the link goes down while the run waits for one.
const std::string SLOW_RESTARTS = "\"restart_ms\": 4000";
const std::string LINK_DOWN = "plc-upgrade: nic1: Network is down\n";

size_t count_of(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class LinkDown : public NetworkTest {
 protected:
  // Runs plc-upgrade with `arguments`, and sets plc0 down once `ready` says
  // the run has reached the moment, plus `after_ms`.
  tool_run run_until_down(const std::vector<std::string> &arguments, bool terminal,
                          const std::function<bool(const std::string &err)> &ready, int after_ms) {
    bool down = false;
    auto since = std::chrono::steady_clock::time_point::max();
    return run_tool_watched(arguments, terminal, [&](pid_t, const std::string &err) {
      if (down) return;
      auto now = std::chrono::steady_clock::now();
      if (since == std::chrono::steady_clock::time_point::max() && ready(err)) since = now;
      if (now - since < std::chrono::milliseconds(after_ms)) return;
      std::string why;
      EXPECT_TRUE(netns::run_ip({"link", "set", "plc0", "down"}, &why)) << why;
      down = true;
    });
  }

  // The adapter's lines once the link was down in its restart wait: the
  // send of its next poll failed, it did not start, and its configuration
  // is in its backup.
  static std::string stopped_lines(const std::string &address) {
    std::string compact = std::regex_replace(address, std::regex(":"), "");
    return "plc-upgrade: Send timeout or network error\n"
           "plc-upgrade: Device did not Start\n"
           "nic1 " +
           address + " configuration saved in /[^\n]*/" + compact +
           "-[0-9]{8}T[0-9]{6}Z\\.pib; run plc-upgrade again to finish, or plcctl restore "
           "/[^\n]*\\.pib\n";
  }
};

TEST_F(LinkDown, InARestartWaitTheInterfaceIsNamedBeforeTheAdaptersLine) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, SLOW_RESTARTS)}));
  // The backup is saved, the factory defaults sent, and the wait for the
  // adapter's restart under way well within a second.
  tool_run run = run_until_down(
      {"-N", nvm_path}, false,
      [](const std::string &err) { return err.find("User PIB saved in") != std::string::npos; },
      1000);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  std::regex lines("nic1 " + A + " Firmware is out-of-date\nnic1 " + A +
                   " User PIB saved in [^\n]*\n" + LINK_DOWN + stopped_lines(A));
  EXPECT_TRUE(std::regex_match(run.err, lines)) << run.err;
}

// Each adapter's worker finds the link down on its own: the run says so
// once, before either adapter's lines.
TEST_F(LinkDown, AtSeveralAtOnceTheInterfaceIsNamedOnce) {
  add_link(0);
  start_sim(
      0, devices_json({device_json(A, 4100, SLOW_RESTARTS), device_json(B, 4100, SLOW_RESTARTS)}));
  tool_run run = run_until_down(
      {"-j", "2", "-N", nvm_path}, false,
      [](const std::string &err) { return count_of(err, "User PIB saved in") == 2; }, 1000);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(1u, count_of(run.err, LINK_DOWN)) << run.err;
  size_t told = run.err.find(LINK_DOWN);
  ASSERT_NE(std::string::npos, told) << run.err;
  // Before it, the four lines of the checks and backups; after it, each
  // adapter's own three lines, in whichever order they ended.
  EXPECT_EQ(4u, count_of(run.err.substr(0, told), "\n")) << run.err;
  std::string after = run.err.substr(told + LINK_DOWN.size());
  std::regex a_then_b(stopped_lines(A) + stopped_lines(B));
  std::regex b_then_a(stopped_lines(B) + stopped_lines(A));
  EXPECT_TRUE(std::regex_match(after, a_then_b) || std::regex_match(after, b_then_a)) << run.err;
}

// A download that the link's going down cuts short: the send of the next
// chunk fails, or the read of the last one's confirm runs out, and either
// way the interface is named first.
TEST_F(LinkDown, InADownloadTheInterfaceIsNamedBeforeTheAdaptersLine) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100, "\"restart_ms\": 300")}));
  tool_run run = run_until_down(
      {"-N", nvm_path}, true,
      [](const std::string &err) { return err.find("downloading firmware") != std::string::npos; },
      0);
  EXPECT_EQ(1, run.status);
  size_t told = run.err.find(LINK_DOWN);
  ASSERT_NE(std::string::npos, told) << run.err;
  EXPECT_EQ(1u, count_of(run.err, LINK_DOWN));
  std::regex fault("plc-upgrade: (Send|Read) timeout or network error\n");
  std::smatch found;
  std::string after = run.err.substr(told);
  ASSERT_TRUE(std::regex_search(after, found, fault)) << run.err;
  EXPECT_EQ(std::string::npos, run.err.substr(0, told).find("timeout or network error"));
}

}  // namespace
