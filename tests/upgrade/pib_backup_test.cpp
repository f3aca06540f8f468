/*
 * Checks save_user_pib with real files in a temporary folder: the name built from the device
 * address and the time, the bytes and mode of the file, and what happens when a name is taken or
 * nothing can be created. The fixture pins the clock and moves into the folder, so the tests can
 * spell out exact relative names. It goes back to the previous folder before the temporary one is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_pcap.h"
#include "support/scoped_temp_dir.h"
#include "upgrade/record.h"
#include "upgrade/state.h"

namespace {

const uint8_t device_address[6] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
const char *const first_name = "00B052AABBCC-20261214T101500Z.pib";

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  // The empty braces make an end-of-stream iterator, so the whole file is read. A file that can't
  // be opened gives an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Each test works in a fresh temporary directory, at 2026-12-14 10:15:00 UTC
// on the fake clock.
class SaveUserPib : public testing::Test {
 protected:
  void SetUp() override {
    fake_pcap::reset();
    fake_pcap::now = {1797243300, 250000};
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(directory.path().c_str()));
    char why[128];
    ASSERT_EQ(0, use_state_dir(directory.path().c_str(), false, why, sizeof why)) << why;
    pib.resize(11362);
    // The multiplier is odd, so 256 neighbouring bytes all differ: pib[0] is 7, pib[1] is 138. The
    // -1 and -2 backups below, taken one byte apart, therefore hold different contents.
    for (size_t i = 0; i < pib.size(); ++i) pib[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  void TearDown() override { ASSERT_EQ(0, chdir(previous)); }

  char previous[PATH_MAX];
  scoped_temp_dir directory{"pib_backup"};
  std::vector<uint8_t> pib;
};

TEST_F(SaveUserPib, WritesTheBytesToAPrivateFileNamedAfterDeviceAndTime) {
  mode_t old_mask = umask(0);  // the mode must not rely on the user's mask
  char path[64];
  int result = save_user_pib(device_address, pib.data(), 5000, path, sizeof path);
  umask(old_mask);
  ASSERT_EQ(0, result);
  EXPECT_STREQ(first_name, path);
  EXPECT_EQ(std::vector<uint8_t>(pib.begin(), pib.begin() + 5000), file_bytes(path));
  struct stat status;
  ASSERT_EQ(0, stat(path, &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(SaveUserPib, NeverOverwritesAnEarlierBackup) {
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  std::ofstream(first_name, std::ios::binary).write("earlier", 7);
  char path[64];
  ASSERT_EQ(0, save_user_pib(device_address, pib.data(), 100, path, sizeof path));
  EXPECT_STREQ("00B052AABBCC-20261214T101500Z-1.pib", path);
  ASSERT_EQ(0, save_user_pib(device_address, pib.data() + 1, 100, path, sizeof path));
  EXPECT_STREQ("00B052AABBCC-20261214T101500Z-2.pib", path);

  EXPECT_EQ(earlier, file_bytes(first_name));
  EXPECT_EQ(std::vector<uint8_t>(pib.begin(), pib.begin() + 100),
            file_bytes("00B052AABBCC-20261214T101500Z-1.pib"));
  EXPECT_EQ(std::vector<uint8_t>(pib.begin() + 1, pib.begin() + 101),
            file_bytes("00B052AABBCC-20261214T101500Z-2.pib"));
}

TEST_F(SaveUserPib, ADanglingLinkInTheWayIsNotFollowed) {
  ASSERT_EQ(0, symlink("elsewhere", first_name));
  char path[64];
  ASSERT_EQ(0, save_user_pib(device_address, pib.data(), 16, path, sizeof path));
  EXPECT_STREQ("00B052AABBCC-20261214T101500Z-1.pib", path);
  // The link's target doesn't exist, so a create that went through the link would have made it.
  EXPECT_NE(0, access("elsewhere", F_OK));
}

TEST_F(SaveUserPib, FailsWithTheErrorNumberAndLeavesNoFile) {
  char path[64];
  // The working directory is gone: nothing can be created in it.
  ASSERT_EQ(0, rmdir(directory.path().c_str()));
  errno = 0;
  EXPECT_EQ(-1, save_user_pib(device_address, pib.data(), 100, path, sizeof path));
  EXPECT_EQ(ENOENT, errno);
  // The name is filled in even though the file couldn't be created.
  EXPECT_STREQ(first_name, path);
  ASSERT_EQ(0, mkdir(directory.path().c_str(), 0700));

  // A name buffer too small for the name.
  char short_path[20];
  errno = 0;
  // The name has 33 characters, so 20 bytes can't hold it with its terminating null.
  EXPECT_EQ(-1, save_user_pib(device_address, pib.data(), 100, short_path, sizeof short_path));
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_NE(0, access(first_name, F_OK));
}

}  // namespace
