// Nothing but the adapter at hand and our own files steers a run: forged
// confirms from another station, a second answer to discovery, a state
// folder that others could write in, and a re-run started elsewhere.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e_support.h"
#include "support/stamped_pib.h"

namespace {

// Runs the upgrade tool and plcctl as root against simulated devices and compares their text and
// exit status. Each test adds link 0, starts the simulator on it, runs the tools and then calls
// stop_sim, whose report tells what the devices received and ended up with. The work folder holds
// the PIB files, the backups and the resume records, so the tests look there for what a run leaves
// behind.
const std::string A = "00:B0:52:00:00:0A";
const std::string B = "00:B0:52:00:00:0B";
const char *const REQUESTS[] = {"DEVICE_VERSION", "DEVICE_ATTRIBUTES", "READ_MODULE",
                                "WRITE_MODULE",   "FACTORY_DEFAULTS",  "KEYED_FLASH",
                                "FLASH_MODULE"};

// A forged copy of every confirm the device sends, from another station.
std::string forged_confirms() {
  std::vector<std::string> faults;
  // One fault per request name; a name dropped from REQUESTS would leave that confirm without a
  // forged copy. The 0 stands for each occurrence, where other tests give the number of one
  // request.
  for (const char *request : REQUESTS)
    faults.push_back(fault_object("impostor_before", request, 0));
  return faults_field(faults);
}

class Trust : public NetworkTest {};

TEST_F(Trust, ForgedConfirmsFromAnotherStationChangeNothing) {
  add_link(0);
  // The faults come back as a JSON field, so a device with another field in front needs the comma
  // written here.
  start_sim(0, devices_json({device_json(A, 4000, "\"restart_ms\": 300, " + forged_confirms()),
                             device_json(B, 5000, forged_confirms())}));
  tool_run run = run_tool({"-N", nvm_path});
  // One device already current is enough for status 2, although the other was upgraded.
  EXPECT_EQ(2, run.status) << run.err;
  EXPECT_EQ("Current 1 Upgraded 1\n", run.out);
  const std::string current = "nic1 " + B + " Firmware is up-to-date\n";
  // B, listed second, is handled first. This must stop the test on failure: the next check cuts
  // current.size() characters off the front, and substr throws if the text is shorter than that.
  ASSERT_EQ(0u, run.err.find(current)) << run.err;
  EXPECT_TRUE(std::regex_match(run.err.substr(current.size()), upgraded_lines(A))) << run.err;
  nlohmann::json report = stop_sim(0);
  const nlohmann::json &upgraded = report["devices"][0];
  EXPECT_EQ(4235, upgraded["build"]);
  EXPECT_TRUE(same_bytes(stamped_pib(1, read_file(work + "/pib-variant1.pib")),
                         read_file(work + "/" + upgraded["user_pib"].get<std::string>())));
  expect_unchanged(report["devices"][1]);

  // Each row of the list is its own adapter's answer.
  start_sim(0, devices_json({device_json(A, 4100, forged_confirms()),
                             device_json(B, 5000, forged_confirms())}));
  // The two devices differ in build, state and version, so a forged answer taken for the real one
  // would show up in the wrong row.
  run = run_plcctl({"list"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(
      "INTERFACE  ADDRESS            TYPE     BUILD  STATE           VERSION\n"
      "plc0       " +
          A +
          "  INT6000   4100  out-of-date     MAC-SIM-4100\n"
          "plc0       " +
          B + "  INT6000   5000  current         MAC-SIM-5000\n",
      run.out);
}

// Needs root, for the chown, unshare and mount calls. Each folder is meant to have one flaw, so
// that the reason printed can be tied to it.
TEST_F(Trust, AStateFolderOthersCouldWriteInIsRefusedBeforeAnyFrame) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4000)}));
  const std::string open = work + "/open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0700));
  // The umask takes bits away from mkdir's mode but not from chmod's, so the open mode is set in a
  // second step.
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  const std::string link = work + "/link";
  // The link leads to the work folder, which serves the other tests as state folder, so the link
  // itself is what gets refused.
  ASSERT_EQ(0, symlink(work.c_str(), link.c_str()));
  // Shared by a group as /tmp is, but without the sticky bit: any member
  // could rename root's files.
  const std::string shared = work + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chown(shared.c_str(), 0, 4242));
  ASSERT_EQ(0, chmod(shared.c_str(), 0770));
  const std::string theirs = work + "/theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0700));
  // Mode 0700 shuts out the group and others, which leaves the owner as the ground for refusal.
  ASSERT_EQ(0, chown(theirs.c_str(), 4242, 4242));
  // A read-only folder, in a mount namespace of this test's own.
  const std::string read_only = work + "/read-only";
  ASSERT_EQ(0, mkdir(read_only.c_str(), 0700));
  ASSERT_EQ(0, unshare(CLONE_NEWNS));
  // Comes after unshare and before the mount: in the new namespace the mounts are made private, so
  // the tmpfs does not spread back to the system's own namespace.
  ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
  ASSERT_EQ(0, mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "mode=0700"));
  const struct {
    std::string folder;
    std::string why;
  } cases[] = {
      {open, "writable by others"},
      {shared, "writable by its group without the sticky bit"},
      {link, "a symbolic link"},
      {theirs, "owned by another user"},
      {nvm_path, "not a directory"},
      {work + "/missing", "No such file or directory"},
      {read_only, "Read-only file system"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    setenv("PLC_UPGRADE_STATE_DIR", c.folder.c_str(), 1);
    tool_run run = run_tool({"-N", nvm_path});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("plc-upgrade: Can't use state directory " + c.folder + ": " + c.why + "\n", run.err);
    // plcctl must refuse the same folder for the same reason, with its own name in front.
    run = run_plcctl({"backup"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("plcctl: Can't use state directory " + c.folder + ": " + c.why + "\n", run.err);
  }
  // A mount point cannot be removed, so the tmpfs has to go before the work folder can be cleared.
  umount(read_only.c_str());
  nlohmann::json device = stop_sim(0)["devices"][0];
  // Seven folders with two tools each make fourteen runs, and not even a discovery request reached
  // the device.
  EXPECT_TRUE(device["requests"].empty());
}

// The record is found in the state folder, wherever the next run starts.
TEST_F(Trust, ARunLeftHalfWayIsFinishedByARunStartedElsewhere) {
  add_link(0);
  start_sim(0, devices_json({device_json(
                   A, 4000, "\"restart_ms\": 300, " + fault("refuse", "WRITE_MODULE", 1, 0x14))}));
  // The first WRITE_MODULE is refused, after the backup was saved. The simulator keeps running, so
  // the fault is used up when the second run downloads.
  ASSERT_EQ(1, run_tool({"-q", "-N", nvm_path}).status);
  std::vector<std::string> backups = backups_of(A);
  ASSERT_EQ(1u, backups.size());
  ASSERT_EQ(1u, files_ending(".resume").size());

  const std::string elsewhere = work + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  std::string script = work + "/elsewhere.sh";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // bash reads it. Status 125 tells a failed cd from the tool's own statuses, and out and err land
  // in the new folder.
  std::ofstream(script) << "cd '" << elsewhere << "' || exit 125\n'" << TOOL_PATH << "' -N '"
                        << nvm_path << "' >out 2>err\n";
  int status = std::system(("bash '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::vector<uint8_t> err = read_file(elsewhere + "/err");
  EXPECT_EQ("nic1 " + A + " Resuming upgrade from " + work + "/" + backups[0] + "\n" + "nic1 " + A +
                " Firmware upgraded to build 4235\n",
            std::string(err.begin(), err.end()));
  EXPECT_TRUE(files_ending(".resume").empty());
  // Nothing of ours is left where the run started.
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(elsewhere))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"err", "out"}), left);
  nlohmann::json device = stop_sim(0)["devices"][0];
  EXPECT_EQ(4235, device["build"]);
  // The device ends with the PIB it served before the first run, stamped, so the interrupted run
  // cost it no settings.
  EXPECT_TRUE(same_bytes(stamped_pib(1, read_file(work + "/pib-variant1.pib")),
                         read_file(work + "/" + device["user_pib"].get<std::string>())));
}

}  // namespace
