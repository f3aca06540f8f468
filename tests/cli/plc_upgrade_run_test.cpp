// Runs the built plc-upgrade and checks what a user sees: both streams and
// the exit status. Every run is made inside a private network namespace, so
// that a run which gets as far as the sweep finds only the loopback interface
// and never sends a frame on the host's network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "expected_output.h"
#include "support/nvm_images.h"

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

static std::string read_back(int descriptor) {
  std::string text;
  char block[4096];
  lseek(descriptor, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(descriptor, block, sizeof block)) > 0)
    text.append(block, static_cast<size_t>(n));
  close(descriptor);
  return text;
}

// Runs `words` (words[0] is looked up in PATH) with both streams caught in
// memory files, so that no pipe can fill up while we wait.
static run_result run(const std::vector<std::string> &words) {
  run_result result;
  int out = memfd_create("out", 0);
  int err = memfd_create("err", 0);
  if (out < 0 || err < 0) return result;
  std::vector<char *> argv;
  for (const auto &word : words) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child > 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_back(out);
  result.err = read_back(err);
  return result;
}

class PlcUpgradeRun : public testing::Test {
 protected:
  void SetUp() override {
    const char *build = std::getenv("PLC_BUILD_DIR");
    ASSERT_NE(nullptr, build) << "PLC_BUILD_DIR names the build folder; run through ctest";
    binary_ = std::string(build) + "/plc-upgrade";
    ASSERT_EQ(0, access(binary_.c_str(), X_OK)) << binary_;
    static const int isolated = run({"unshare", "-n", "true"}).status;
    if (isolated != 0) {
      GTEST_SKIP() << "unshare -n is not permitted here (it needs root or CAP_SYS_ADMIN); "
                      "without a private network namespace the tool would walk the host's "
                      "interfaces";
    }
    char folder[] = "/tmp/plc-upgrade-run-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    folder_ = folder;
    // The runs keep their state here, never in the host's state folder.
    setenv("PLC_UPGRADE_STATE_DIR", folder, 1);
    good_file_ = folder_ + "/fw-1.0.nvm";
    write_file(good_file_, nvm_chain({6, 64}));
  }

  void TearDown() override {
    if (folder_.empty()) return;
    for (const auto &path : written_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }

  void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    written_.push_back(path);
  }

  run_result tool(const std::vector<std::string> &arguments) {
    std::vector<std::string> words = {"unshare", "-n", binary_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run(words);
  }

  std::string binary_;
  std::string folder_;
  std::string good_file_;
  std::vector<std::string> written_;
};

TEST_F(PlcUpgradeRun, AnswersHelpAndVersion) {
  for (const char *word : {"-?", "--help"}) {
    SCOPED_TRACE(word);
    run_result r = tool({word, "-x", "stray"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(HELP_TEXT, r.out);
    EXPECT_EQ("", r.err);
  }
  for (const char *word : {"--version", "-!"}) {
    SCOPED_TRACE(word);
    run_result r = tool({word});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(full_match(r.out, VERSION_BANNER)) << r.out;
    EXPECT_EQ("", r.err);
  }
}

TEST_F(PlcUpgradeRun, EndsWithOneLineAndStatusOneOnEachFault) {
  write_file(folder_ + "/bad.nvm", std::vector<uint8_t>(44, 0));
  const std::string missing = folder_ + "/absent.nvm";
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{}, "plc-upgrade: No NVM file specified\n"},
      {{"-q", "-v"}, "plc-upgrade: No NVM file specified\n"},
      {{"-x"}, "plc-upgrade: Option 'x' has no meaning\n"},
      {{"-N", good_file_, "-i"}, "plc-upgrade: Option 'i' needs an operand\n"},
      {{"-N", folder_ + "/fw 1.nvm"}, "plc-upgrade: Invalid argument: " + folder_ + "/fw 1.nvm\n"},
      {{"-N", missing}, "plc-upgrade: No such file or directory: " + missing + "\n"},
      {{"-N", folder_ + "/bad.nvm"},
       "plc-upgrade: Bad header version: " + folder_ + "/bad.nvm (0)\n"},
      {{"-N", good_file_, "stray"},
       "plc-upgrade: Operation not permitted: Unwanted command line arguments\n"},
      {{"--", "-N", good_file_},
       "plc-upgrade: Operation not permitted: Unwanted command line arguments\n"},
      {{"--vers", "-q"}, "plc-upgrade: Operation not permitted: Unwanted command line arguments\n"},
      // The file is handled as its option is met, before stray words count.
      {{"stray", "-N", missing}, "plc-upgrade: No such file or directory: " + missing + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_result r = tool(c.arguments);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.line, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST_F(PlcUpgradeRun, TakesOnlyARegularFileAndSaysSoAtOnce) {
  // A FIFO with no writer would hold the open for ever, and one with a
  // writer has no fixed bytes to check and then send. The guard only turns
  // such a hang into a failure.
  const std::string lonely = folder_ + "/lonely.nvm";
  const std::string fed = folder_ + "/fed.nvm";
  ASSERT_EQ(0, mkfifo(lonely.c_str(), 0600));
  written_.push_back(lonely);
  ASSERT_EQ(0, mkfifo(fed.c_str(), 0600));
  written_.push_back(fed);
  int writer = open(fed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::vector<uint8_t> chain = nvm_chain({6, 64});
  ASSERT_EQ(static_cast<ssize_t>(chain.size()), write(writer, chain.data(), chain.size()));
  for (const std::string &path : {lonely, fed, folder_, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    std::vector<std::string> words = {"timeout", "-s",    "KILL", "60", "unshare",
                                      "-n",      binary_, "-N",   path};
    run_result r = run(words);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("plc-upgrade: " + path + ": not a regular file\n", r.err);
    EXPECT_EQ("", r.out);
  }
  close(writer);
}

TEST_F(PlcUpgradeRun, RedirectsTheErrorStreamFromWhereDashEStands) {
  const std::string missing = folder_ + "/absent.nvm";
  const std::string line = "plc-upgrade: No such file or directory: " + missing + "\n";
  run_result before = tool({"-e", "-N", missing});
  EXPECT_EQ(1, before.status);
  EXPECT_EQ(line, before.out);
  EXPECT_EQ("", before.err);

  run_result after = tool({"-N", missing, "-e"});
  EXPECT_EQ(1, after.status);
  EXPECT_EQ("", after.out);
  EXPECT_EQ(line, after.err);
}

TEST_F(PlcUpgradeRun, SummarisesARunThatFindsNoDevice) {
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"-N", good_file_}, "Current 0 Upgraded 0\n"},
      {{"-q", "-i", "7", "-N", good_file_}, "Current 0 Upgraded 0\n"},
      {{"-v", "-N", good_file_}, ""},  // verbose leaves the summary out
      {{"-N", good_file_, "--vers"}, "Current 0 Upgraded 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    run_result r = tool(c.arguments);
    EXPECT_EQ(3, r.status);
    EXPECT_EQ(c.out, r.out);
    // Quiet hides the reason too.
    EXPECT_EQ(c.arguments[0] == "-q" ? "" : "plc-upgrade: No Ethernet interface found\n", r.err);
  }
}

// Without root or cap_net_raw no frame can go out: the run says so in one
// line before the run lock and the state directory, whose faults would
// hide the reason. Both programs, as nobody and as a root stripped of the
// capability.
TEST_F(PlcUpgradeRun, SaysAtOnceThatItNeedsRootOrCapNetRaw) {
  // nobody reads the NVM file, and cannot write the state directory.
  ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
  ASSERT_EQ(0, chmod(good_file_.c_str(), 0644));
  const std::string plcctl = binary_.substr(0, binary_.rfind('/')) + "/plcctl";
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--inh-caps=-all"};
  const std::vector<std::string> root_without_it = {"setpriv", "--inh-caps=-net_raw",
                                                    "--bounding-set=-net_raw"};
  const std::string line =
      ": Operation not permitted: Needs root or the cap_net_raw capability,"
      " to send and capture raw frames\n";
  const struct {
    const std::vector<std::string> &as;
    std::vector<std::string> command;
    std::string err;
  } cases[] = {
      {nobody, {binary_, "-N", good_file_}, "plc-upgrade" + line},
      {root_without_it, {binary_, "-q", "-N", good_file_}, "plc-upgrade" + line},
      {nobody, {plcctl, "list"}, "plcctl" + line},
      {root_without_it, {plcctl, "backup"}, "plcctl" + line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.as) + testing::PrintToString(c.command));
    std::vector<std::string> words = {"unshare", "-n"};
    words.insert(words.end(), c.as.begin(), c.as.end());
    words.insert(words.end(), c.command.begin(), c.command.end());
    run_result r = run(words);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
}
