// A backup is bound to its adapter by its bytes, not its name: a resume takes
// only the backup its record was written with, a restore refuses another
// adapter's configuration, and the history says which file is whose.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace {

const std::string A = "00:B0:52:00:01:01";
const std::string B = "00:B0:52:00:01:02";
const char *const REQUESTS_THAT_CHANGE[] = {"FACTORY_DEFAULTS.REQ", "WRITE_MODULE.REQ",
                                            "KEYED_FLASH.REQ", "FLASH_MODULE.REQ"};
// A group of administrators, and one of them, who is not root.
const int GROUP = 4242;
const int MEMBER = 4243;

class Binding : public NetworkTest {
 protected:
  // A state folder shared by the group as /tmp is shared: 01770, root's.
  void use_shared_state_folder() {
    state = work + "/state";
    ASSERT_EQ(0, chmod(work.c_str(), 0711));  // the member may pass through
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    ASSERT_EQ(0, chown(state.c_str(), 0, GROUP));
    ASSERT_EQ(0, chmod(state.c_str(), 01770));
    setenv("PLC_UPGRADE_STATE_DIR", state.c_str(), 1);
  }

  // Runs `command` (words for the shell, already quoted) in the work folder,
  // as root or as the group's member with the capability to send raw frames,
  // as the administrators' copy of a tool runs; its status, output and errors.
  tool_run run_shell(const std::string &command, bool as_member) {
    std::string as = "setpriv --reuid=" + std::to_string(MEMBER) +
                     " --regid=" + std::to_string(GROUP) +
                     " --clear-groups --inh-caps=+net_raw --ambient-caps=+net_raw ";
    std::ofstream(work + "/run.sh") << "cd '" << work << "' || exit 125\n"
                                    << (as_member ? as : "") << command << " >'" << work
                                    << "/run.out' 2>'" << work << "/run.err'\n";
    tool_run run;
    int status = std::system(("bash '" + work + "/run.sh'").c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = text_of(work + "/run.out");
    run.err = text_of(work + "/run.err");
    return run;
  }

  std::string text_of(const std::string &path) const {
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // The backups of `address` in the state folder, by name.
  std::vector<std::string> state_backups_of(const std::string &address) const {
    std::string compact = address;
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(state)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(compact + "-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".pib") == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // How many requests that change a device the device received.
  static int changing_requests(const nlohmann::json &device) {
    int count = 0;
    for (const auto &request : device["requests"])
      for (const char *changing : REQUESTS_THAT_CHANGE)
        if (request["request"] == changing) count++;
    return count;
  }

  std::vector<nlohmann::json> history() const {
    std::ifstream file(state + "/history.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  std::string state;
};

// 01 is left at its factory defaults by an upgrade refused at its first
// firmware chunk, with a record naming its backup; 02, with a configuration
// of its own, is backed up beside it. Then 02's backup is put under the name
// 01's record gives, and the next run must leave 01 as it was.
TEST_F(Binding, AResumeTakesOnlyTheBackupItsRecordWasWrittenWith) {
  add_link(0);
  const struct {
    const char *name;
    bool as_member;    // the member runs the tools and renames its own files
    const char *move;  // what puts 02's backup under the name 01's record gives
  } cases[] = {
      {"renamed by a group member", true, "mv -f"},
      {"a hard link of root's", false, "ln -f"},
      {"a copy of root's", false, "cp -f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work + "/state");
    use_shared_state_folder();
    ASSERT_EQ(0, chmod(nvm_path.c_str(), 0644));
    // 02 answers first, so 01, answering last, is taken first and its
    // refused download ends the run before 02 is touched.
    start_sim(0, devices_json({device_json(B, 4100, "\"pib_variant\": 2"),
                               device_json(A, 4000,
                                           "\"restart_ms\": 300, " +
                                               fault("refuse", "WRITE_MODULE", 1, 0x14))}));
    auto runner = [&](const std::string &command) { return run_shell(command, c.as_member); };
    tool_run run = runner("'" + std::string(TOOL_PATH) + "' -q -N '" + nvm_path + "'");
    ASSERT_EQ(1, run.status) << run.err;
    std::vector<std::string> own = state_backups_of(A);
    ASSERT_EQ(1u, own.size());
    run = runner("'" + std::string(PLCCTL_PATH) + "' backup " + B);
    ASSERT_EQ(0, run.status) << run.err;
    std::vector<std::string> theirs = state_backups_of(B);
    ASSERT_EQ(1u, theirs.size());
    struct stat status;
    ASSERT_EQ(0, stat((state + "/" + own[0]).c_str(), &status));
    EXPECT_EQ(static_cast<uid_t>(c.as_member ? MEMBER : 0), status.st_uid);

    run = runner(std::string(c.move) + " '" + state + "/" + theirs[0] + "' '" + state + "/" +
                 own[0] + "'");
    ASSERT_EQ(0, run.status) << run.err;
    run = runner("'" + std::string(TOOL_PATH) + "' -N '" + nvm_path + "'");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    const std::string path = state + "/" + own[0];
    EXPECT_EQ("nic1 " + A + " Resuming upgrade from " + path + "\nplc-upgrade: Can't resume from " +
                  path + ": it is not the backup this record was written with\n",
              run.err);
    // 01 got only the first run's factory reset and its refused chunk.
    nlohmann::json report = stop_sim(0);
    EXPECT_EQ(2, changing_requests(report["devices"][1]));
    EXPECT_EQ(1, report["devices"][1]["restarts"]);
    expect_unchanged(report["devices"][0]);
  }
}

TEST_F(Binding, ARestoreRefusesAnotherAdaptersBackupNamingBoth) {
  add_link(0);
  start_sim(0, devices_json({device_json(A, 4100), device_json(B, 4100, "\"pib_variant\": 2")}));
  ASSERT_EQ(0, run_plcctl({"backup", B}).status);
  std::vector<std::string> theirs = backups_of(B);
  ASSERT_EQ(1u, theirs.size());
  // Named after 01, it would be restored onto 01 by its name alone.
  const std::string renamed = "00B052000101-x.pib";
  ASSERT_EQ(0, rename((work + "/" + theirs[0]).c_str(), (work + "/" + renamed).c_str()));
  for (const auto &arguments : {std::vector<std::string>{"restore", renamed},
                                std::vector<std::string>{"restore", renamed, A}}) {
    tool_run run = run_plcctl(arguments);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(
        "plcctl: Can't restore " + renamed + " onto " + A + ": it is the backup of " + B + "\n",
        run.err);
  }
  EXPECT_TRUE(backups_of(A).empty());
  nlohmann::json report = stop_sim(0);
  expect_unchanged(report["devices"][0]);
}

// What a fleet's operator reads back: each backup with why it was made, and
// what each upgrade and restore put on its adapter, from the workers of a
// parallel run too. 01's upgrade fails at its user PIB's flash, on the new
// firmware with its factory PIB; the restore then puts its backup back.
TEST_F(Binding, TheHistoryHoldsEveryBackupUpgradeAndRestore) {
  state = work;
  add_link(0);
  start_sim(
      0,
      devices_json(
          {device_json(A, 4000, "\"restart_ms\": 300, " + fault("refuse", "FLASH_MODULE", 1, 0x44)),
           device_json(B, 4000, "\"restart_ms\": 300, \"pib_variant\": 2")}));
  tool_run run = run_tool({"-j", "2", "-N", nvm_path});
  ASSERT_EQ(1, run.status) << run.err;
  std::vector<std::string> upgraded_from = backups_of(A);
  ASSERT_EQ(1u, upgraded_from.size());
  ASSERT_EQ(0, run_plcctl({"backup", A}).status);
  std::vector<std::string> names = backups_of(A);
  ASSERT_EQ(2u, names.size());
  std::string plcctl_backup = names[0] == upgraded_from[0] ? names[1] : names[0];
  run = run_plcctl({"restore", upgraded_from[0], A});
  ASSERT_EQ(0, run.status) << run.err;
  names = backups_of(A);
  ASSERT_EQ(3u, names.size());
  std::string before_restore;
  for (const std::string &name : names)
    if (name != upgraded_from[0] && name != plcctl_backup) before_restore = name;

  std::vector<nlohmann::json> lines = history();
  ASSERT_EQ(7u, lines.size());
  const std::vector<std::string> keys = {"time",      "program", "event",        "reason",
                                         "interface", "address", "build_before", "build_after",
                                         "backup",    "sha256",  "outcome"};
  for (const auto &line : lines) {
    std::vector<std::string> order;
    for (const auto &item : line.items()) order.push_back(item.key());
    // nlohmann's objects sort their keys: the order is checked in the text.
    EXPECT_EQ(keys.size(), order.size());
    EXPECT_TRUE(
        std::regex_match(line["time"].get<std::string>(),
                         std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    EXPECT_EQ("plc0", line["interface"]);
  }
  std::ifstream raw(work + "/history.jsonl");
  for (std::string text; std::getline(raw, text);) {
    size_t at = 0;
    for (const std::string &key : keys) {
      size_t found = text.find("\"" + key + "\":", at);
      EXPECT_NE(std::string::npos, found) << key << " in " << text;
      at = found;
    }
  }

  // The parallel run's four lines, each adapter's backup before its upgrade,
  // then how the upgrade ended.
  const std::string sha_a = sha256_of_file(work + "/" + upgraded_from[0]);
  for (const std::string &address : {A, B}) {
    SCOPED_TRACE(address);
    std::vector<nlohmann::json> own;
    for (size_t i = 0; i < 4; ++i)
      if (lines[i]["address"] == address) own.push_back(lines[i]);
    ASSERT_EQ(2u, own.size());
    std::string backup = address == A ? upgraded_from[0] : backups_of(B)[0];
    nlohmann::json expected_backup = {{"program", "plc-upgrade"},
                                      {"event", "backup"},
                                      {"reason", "before-upgrade"},
                                      {"build_before", 4000},
                                      {"build_after", nullptr},
                                      {"backup", work + "/" + backup},
                                      {"sha256", sha256_of_file(work + "/" + backup)},
                                      {"outcome", "saved"}};
    for (const auto &item : expected_backup.items())
      EXPECT_EQ(item.value(), own[0][item.key()]) << item.key();
    nlohmann::json expected_upgrade = {
        {"program", "plc-upgrade"},
        {"event", "upgrade"},
        {"reason", ""},
        {"build_before", 4000},
        {"build_after", address == A ? nlohmann::json() : nlohmann::json(4235)},
        {"backup", work + "/" + backup},
        {"sha256", sha256_of_file(work + "/" + backup)},
        {"outcome", address == A ? "failed" : "upgraded"}};
    for (const auto &item : expected_upgrade.items())
      EXPECT_EQ(item.value(), own[1][item.key()]) << item.key();
  }

  // plcctl backup knows no build; the restore's own backup holds what the
  // adapter had, and the restore names the file it put on.
  EXPECT_EQ("plcctl", lines[4]["program"]);
  EXPECT_EQ("plcctl-backup", lines[4]["reason"]);
  EXPECT_EQ(A, lines[4]["address"]);
  EXPECT_TRUE(lines[4]["build_before"].is_null());
  EXPECT_EQ(work + "/" + plcctl_backup, lines[4]["backup"]);
  EXPECT_EQ(sha256_of_file(work + "/" + plcctl_backup), lines[4]["sha256"]);
  EXPECT_EQ("before-restore", lines[5]["reason"]);
  EXPECT_EQ(4235, lines[5]["build_before"]);
  EXPECT_EQ(work + "/" + before_restore, lines[5]["backup"]);
  EXPECT_EQ(sha256_of_file(work + "/" + before_restore), lines[5]["sha256"]);
  EXPECT_EQ("saved", lines[5]["outcome"]);
  nlohmann::json expected_restore = {
      {"program", "plcctl"},  {"event", "restore"},
      {"reason", ""},         {"address", A},
      {"build_before", 4235}, {"build_after", nullptr},
      {"sha256", sha_a},      {"backup", work + "/" + upgraded_from[0]},
      {"outcome", "restored"}};
  for (const auto &item : expected_restore.items())
    EXPECT_EQ(item.value(), lines[6][item.key()]) << item.key();
  struct stat status;
  ASSERT_EQ(0, stat((work + "/history.jsonl").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

}  // namespace
