// The plc-sim program's words that need no link: the version banner and the
// report path, which it checks before it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

outcome run(const std::string &arguments) {
  outcome result;
  std::string command = std::string(PLC_SIM_PATH) + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char block[256];
  size_t count;
  while ((count = std::fread(block, 1, sizeof block, pipe)) > 0) result.output.append(block, count);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

TEST(PlcSimProgram, PrintsTheVersionBannerOfTheOtherPrograms) {
  for (const char *word : {"--version", "-!"}) {
    outcome result = run(word);
    EXPECT_EQ(0, result.status) << word;
    EXPECT_EQ(0u, result.output.find(std::string("plc-sim ivo-utils-") + PLC_SIM_VERSION +
                                     "-dev wexor-plc Wexor Networks Ltd, Bristol UK "))
        << result.output;
    EXPECT_EQ('\n', result.output.back());
  }
}

// A report folder that is missing is refused at once, before the device file
// is read or the interface opened (both are missing here, and the line is the
// report's): no root is needed to see it.
TEST(PlcSimProgram, RefusesAMissingReportFolderAtOnce) {
  char pattern[] = "/tmp/plc-sim-report-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  std::string folder = pattern;
  std::string report = folder + "/out/report.json";
  outcome result = run("-i no-such-interface -d " + folder + "/devices.json -r " + report);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("plc-sim: can't write the report " + report + " in " + folder +
                "/out: No such file or directory\n",
            result.output);

  // A file where the folder should be is refused the same way.
  std::string file = folder + "/out";
  FILE *plain = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, plain);
  std::fclose(plain);
  result = run("-i no-such-interface -d " + folder + "/devices.json -r " + report);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("plc-sim: can't write the report " + report + " in " + file + ": not a folder\n",
            result.output);

  // With the folder in place the check passes, and the next fault is the device file's.
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, mkdir(file.c_str(), 0700));
  result = run("-i no-such-interface -d " + folder + "/devices.json -r " + report);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(std::string::npos, result.output.find("can't write the report")) << result.output;
  std::filesystem::remove_all(folder);
}
