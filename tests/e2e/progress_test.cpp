// The status line a person sees on a terminal, and that a pipe never gets.
#include <regex>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";

// The error stream without the status line: each "\r<text>\033[K" rewrite
// and the final "\r\033[K" erase removed.
std::string without_status_line(const std::string &text) {
  return std::regex_replace(text, std::regex("\r[^\r\n\033]*\033\\[K"), "");
}

class Progress : public NetworkTest {};

TEST_F(Progress, ATerminalSeesDownloadsAndWaitsThenTheSameLines) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 1500")}));
  tool_run run = run_tool_on_terminal({"-N", nvm_path});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Current 0 Upgraded 1\n", run.out);
  EXPECT_NE(std::string::npos,
            run.err.find("\rnic1 " + A + " downloading firmware: 100% (1024/1024 KiB)\033[K"));
  EXPECT_NE(std::string::npos, run.err.find("\rnic1 " + A + " downloading PIB: 100% (12/12 KiB)"));
  EXPECT_NE(std::string::npos, run.err.find("\rnic1 " + A + " waiting for the device: 1 s\033[K"));
  // Each percentage is shown once, not once per chunk.
  size_t shown = 0;
  for (size_t at = 0; (at = run.err.find("downloading firmware: 50% ", at)) != std::string::npos;
       ++at)
    ++shown;
  EXPECT_EQ(1u, shown);
  EXPECT_TRUE(std::regex_match(without_status_line(run.err), upgraded_lines(A)))
      << run.err.substr(0, 300);
  // Erased before the last line: nothing is left after it.
  const std::string last = "\r\033[Knic1 " + A + " Firmware upgraded to build 4235\n";
  ASSERT_GT(run.err.size(), last.size());
  EXPECT_EQ(last, run.err.substr(run.err.size() - last.size()));
}

TEST_F(Progress, QuietAndVerboseRunsShowNone) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 400")}));
  tool_run quiet = run_tool_on_terminal({"-q", "-N", nvm_path});
  EXPECT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.err);
  stop_sim(0);

  // Verbose: the device lines as on a pipe, no rewrite or erase between
  // them, and the frames' hex dumps on the output stream in place of the
  // summary.
  start_sim(0, devices_json({device_json(B, 4000, "\"restart_ms\": 400")}));
  tool_run verbose = run_tool_on_terminal({"-v", "-N", nvm_path});
  EXPECT_EQ(0, verbose.status);
  // The tests give the tools no system bus: -v says once that there is no
  // shutdown inhibitor.
  std::string device_lines = verbose.err;
  const std::string no_inhibitor = "plc-upgrade: No shutdown inhibitor: ";
  size_t at = device_lines.find(no_inhibitor);
  ASSERT_NE(std::string::npos, at) << verbose.err;
  device_lines.erase(at, device_lines.find('\n', at) + 1 - at);
  // First, which interface nic1 is.
  const std::string interface_line = "Interface nic1 is plc0\n";
  ASSERT_EQ(0u, device_lines.find(interface_line)) << verbose.err.substr(0, 300);
  device_lines.erase(0, interface_line.size());
  EXPECT_TRUE(std::regex_match(device_lines, upgraded_lines(B))) << verbose.err.substr(0, 300);
  // The first row of a frame's dump: a request to B.
  EXPECT_NE(std::string::npos, verbose.out.find("\n00000000 00 B0 52 00 00 0B "));
  EXPECT_EQ(std::string::npos, verbose.out.find("Current"));
}

}  // namespace
