#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvm/nvm.h"
#include "support/nvm_images.h"

// The contents check walks the file once from its descriptor, then again
// over each copy loaded for a device: both walks must give every file the
// same verdict and the same line.
enum class walk { file, memory };

class ChainWalk : public testing::TestWithParam<walk> {
 protected:
  // Runs the contents check over `bytes` as the file "fw.nvm".
  static fault check_bytes(const std::vector<uint8_t> &bytes) {
    if (GetParam() == walk::memory) return check_nvm_image("fw.nvm", bytes.data(), bytes.size());
    int descriptor = nvm_descriptor(bytes);
    nvm_file file = {descriptor, "fw.nvm"};
    fault result = check_nvm_file(&file);
    close(descriptor);
    return result;
  }
};

const char *walk_text(walk how) { return how == walk::file ? "file" : "memory"; }
void PrintTo(walk how, std::ostream *out) { *out << walk_text(how); }
std::string walk_name(const testing::TestParamInfo<walk> &info) { return walk_text(info.param); }
INSTANTIATE_TEST_SUITE_P(Walks, ChainWalk, testing::Values(walk::file, walk::memory), walk_name);

// Short reads and wrong words carry no error number: the fault holds only
// the message, which names the file and the header's place in the chain.
static void expect_refused(const fault &f, const char *message, int chain_position) {
  EXPECT_EQ(1, f.status);
  EXPECT_EQ(0, f.errnum);
  EXPECT_EQ(std::string(message) + ": fw.nvm (" + std::to_string(chain_position) + ")", f.line);
}

TEST_P(ChainWalk, ReportsEachFaultWithItsHeader) {
  const std::vector<uint8_t> valid = nvm_chain({8, 12});  // second header at 52
  const uint32_t beyond = static_cast<uint32_t>(valid.size()) + 100;
  const struct {
    const char *fault;
    size_t header;       // offset of the header whose word is changed
    size_t word_offset;  // the changed word, within the header
    uint32_t value;
    bool reseal;  // make the header check again after the change
    const char *message;
    int chain_position;
  } cases[] = {
      {"next header beyond the end", 0, NVM_NEXT_HEADER_OFFSET, beyond, true, "Can't read header",
       1},
      {"wrong version", 0, NVM_HEADER_VERSION_OFFSET, 0x60000001, true, "Bad header version", 0},
      // A wrong version is reported before a header sum that fails too.
      {"wrong version, unsealed", 52, NVM_HEADER_VERSION_OFFSET, 0x50000000, false,
       "Bad header version", 1},
      {"word nobody reads", 0, 8, 0xDEADBEEF, false, "Bad header checksum", 0},
      {"second header's sum", 52, NVM_SEAL_OFFSET, 0, false, "Bad header checksum", 1},
      {"image sum", 0, NVM_IMAGE_CHECKSUM_OFFSET, 0x12345678, true, "Bad image checksum", 0},
      {"image longer than the file", 52, NVM_IMAGE_LENGTH_OFFSET, 13 + 4, true,
       "Bad image checksum", 1},
      {"huge image length", 0, NVM_IMAGE_LENGTH_OFFSET, 0xFFFFFFFF, true, "Bad image checksum", 0},
      // Offsets must climb, or the walk would go round for ever.
      {"header pointing at itself", 52, NVM_NEXT_HEADER_OFFSET, 52, true, "Bad header chain", 1},
      {"header pointing back", 52, NVM_NEXT_HEADER_OFFSET, 4, true, "Bad header chain", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<uint8_t> bytes = valid;
    put_le32(bytes.data(), c.header + c.word_offset, c.value);
    if (c.reseal) seal_nvm_header(bytes, c.header);
    expect_refused(check_bytes(bytes), c.message, c.chain_position);
  }
}

TEST_P(ChainWalk, ReportsAFileTooShortForAHeader) {
  expect_refused(check_bytes({}), "Can't read header", 0);
  expect_refused(check_bytes(std::vector<uint8_t>(43, 0)), "Can't read header", 0);
}

TEST_P(ChainWalk, ReportsTheImageByteThatChanged) {
  const std::vector<uint8_t> valid = nvm_chain({8});
  for (size_t offset = 44; offset < valid.size(); ++offset) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> bytes = valid;
    bytes[offset] ^= 0x80;
    expect_refused(check_bytes(bytes), "Bad image checksum", 0);
  }
}

TEST_P(ChainWalk, GivesEachTruncationItsOutcome) {
  // header 0 at 0, image 0 of 6 bytes at 44 (only 44-47 checked), header 1 at
  // 50, image 1 of 8 bytes at 94, end at 102.
  const std::vector<uint8_t> valid = nvm_chain({6, 8});
  ASSERT_EQ(102u, valid.size());
  for (size_t length = 0; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(valid.begin(), valid.begin() + static_cast<long>(length));
    fault f = check_bytes(bytes);
    if (length < 44) {
      expect_refused(f, "Can't read header", 0);
    } else if (length < 48) {
      expect_refused(f, "Bad image checksum", 0);
    } else if (length < 94) {
      expect_refused(f, "Can't read header", 1);
    } else {
      expect_refused(f, "Bad image checksum", 1);
    }
  }
  EXPECT_EQ(0, check_bytes(valid).status);
}

TEST_P(ChainWalk, AcceptsValidChains) {
  const struct {
    const char *name;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {"one empty image", {0}},
      {"one image", {64}},
      {"three images of odd lengths", {1, 7, 4099}},
      {"an image longer than a read block", {200 * 1024 + 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, check_bytes(nvm_chain(c.lengths)).status);
  }
}

TEST_P(ChainWalk, AcceptsAnEmptyImageWithAllOnesChecksum) {
  std::vector<uint8_t> bytes = nvm_chain({0});
  EXPECT_EQ(0xFFFFFFFFu, get_le32(bytes.data(), NVM_IMAGE_CHECKSUM_OFFSET));
  EXPECT_EQ(0, check_bytes(bytes).status);
}

TEST_P(ChainWalk, LeavesTheBytesOfAPartialWordUnchecked) {
  std::vector<uint8_t> bytes = nvm_chain({6});
  bytes[48] ^= 0xFF;
  bytes[49] ^= 0x55;
  EXPECT_EQ(0, check_bytes(bytes).status);
}

TEST_P(ChainWalk, LooksOnlyAtTheChain) {
  // Junk between the first image and the second header, and behind the last
  // image, is never read.
  std::vector<uint8_t> first = nvm_chain({8});
  std::vector<uint8_t> second = nvm_chain({12});
  std::vector<uint8_t> bytes = first;
  bytes.insert(bytes.end(), 20, 0xA5);
  const uint32_t second_offset = static_cast<uint32_t>(bytes.size());
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), 7, 0x5A);
  put_le32(bytes.data(), NVM_NEXT_HEADER_OFFSET, second_offset);
  seal_nvm_header(bytes, 0);
  EXPECT_EQ(0, check_bytes(bytes).status);
}

TEST_P(ChainWalk, EndsTheWalkAtAnOffsetWithTheTopBitSet) {
  // Such an offset cannot be sought: the walk ends there and the file passes,
  // however little the file holds at that place.
  for (uint32_t next : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(next);
    std::vector<uint8_t> bytes = nvm_chain({8, 4});
    put_le32(bytes.data(), 52 + NVM_NEXT_HEADER_OFFSET, next);
    seal_nvm_header(bytes, 52);
    EXPECT_EQ(0, check_bytes(bytes).status);
  }
}

// A file of `bytes` in a fresh folder, as -N would name it.
class NvmFile : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/nvm-file-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    folder_ = folder;
    path_ = folder_ + "/fw.nvm";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  void write_file(const std::vector<uint8_t> &bytes) {
    int descriptor = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(descriptor, bytes.data(), bytes.size()));
    close(descriptor);
  }
  std::string folder_;
  std::string path_;
};

TEST_F(NvmFile, LoadsTheWholeFileFromWhereverItsPositionIs) {
  std::vector<uint8_t> bytes = nvm_chain({200 * 1024 + 3, 5});
  bytes.insert(bytes.end(), 9, 0x5A);  // behind the chain: loaded, never looked at
  write_file(bytes);
  int descriptor = -1;
  ASSERT_EQ(0, open_nvm_file(path_.c_str(), &descriptor).status);
  nvm_file file = {descriptor, path_.c_str()};
  ASSERT_EQ(0, check_nvm_file(&file).status);
  for (off_t position : {off_t{0}, off_t{77}, static_cast<off_t>(bytes.size())}) {
    SCOPED_TRACE(position);
    lseek(descriptor, position, SEEK_SET);
    int32_t length = -1;
    uint8_t *image = nullptr;
    ASSERT_EQ(0, load_nvm_file(&file, &image, &length).status);
    ASSERT_EQ(static_cast<int32_t>(bytes.size()), length);
    EXPECT_EQ(bytes, std::vector<uint8_t>(image, image + length));
    std::free(image);
  }
  close(descriptor);
}

TEST_F(NvmFile, LoadsAFileTooLongForOneRead) {
  // One read brings at most 0x7FFFF000 bytes, less than this file: its last
  // word, which the image's checksum covers, comes with the second read.
  const uint32_t size = 0x7FFFFFFC;
  std::vector<uint8_t> header = nvm_chain({0});
  put_le32(header.data(), NVM_IMAGE_LENGTH_OFFSET, size - NVM_HEADER_LENGTH);
  put_le32(header.data(), NVM_IMAGE_CHECKSUM_OFFSET, ~0x12345678u);
  seal_nvm_header(header, 0);
  // The rest is a hole, read back as zeros, but for the last word. The file
  // is memory-backed: there a hole reads as the kernel's one zero page, where
  // a disk file system fills 2 GiB of page cache with zeros (tens of seconds here).
  int descriptor = nvm_descriptor(header);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(0, ftruncate(descriptor, size));
  uint8_t last[4];
  put_le32(last, 0, 0x12345678);
  ASSERT_EQ(4, pwrite(descriptor, last, 4, size - 4));
  // Opened again by its path, as -N opens a file.
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);

  nvm_file file = {-1, path_.c_str()};
  ASSERT_EQ(0, open_nvm_file(path.c_str(), &file.descriptor).status);
  int32_t length = -1;
  uint8_t *image = nullptr;
  ASSERT_EQ(0, load_nvm_file(&file, &image, &length).status);
  EXPECT_EQ(static_cast<int32_t>(size), length);
  EXPECT_EQ(0x12345678u, get_le32(image, size - 4));
  std::free(image);
  close(file.descriptor);
  close(descriptor);
}

TEST_F(NvmFile, ACopyThatNoLongerPassesIsRefusedNamingTheFile) {
  // The file passed when it was taken, then was written over in place, as a
  // second download into the same path would.
  const std::vector<uint8_t> valid = nvm_chain({64, 8});
  std::vector<uint8_t> image_byte = valid;
  image_byte[44 + 63] ^= 0x01;
  std::vector<uint8_t> second_version = valid;
  put_le32(second_version.data(), 108 + NVM_HEADER_VERSION_OFFSET, 0);
  const struct {
    const char *name;
    std::vector<uint8_t> now;
    std::string line;
  } cases[] = {
      {"an image byte changed", image_byte, "Bad image checksum: " + path_ + " (0)"},
      {"the second header's version", second_version, "Bad header version: " + path_ + " (1)"},
      {"cut inside the second header", std::vector<uint8_t>(valid.begin(), valid.begin() + 120),
       "Can't read header: " + path_ + " (1)"},
      {"emptied", {}, "Can't read header: " + path_ + " (0)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(valid);
    nvm_file file = {-1, path_.c_str()};
    ASSERT_EQ(0, open_nvm_file(path_.c_str(), &file.descriptor).status);
    ASSERT_EQ(0, check_nvm_file(&file).status);
    write_file(c.now);  // truncated and written again, the descriptor still open
    int32_t length = -1;
    uint8_t *image = nullptr;
    fault f = load_nvm_file(&file, &image, &length);
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(0, f.errnum);
    EXPECT_EQ(c.line, f.line);
    EXPECT_EQ(nullptr, image);  // nothing to free
    EXPECT_EQ(-1, length);
    close(file.descriptor);
  }
}

TEST_F(NvmFile, AFailedReadReportsItsOwnCause) {
  write_file(nvm_chain({8}));
  nvm_file file = {open(path_.c_str(), O_WRONLY), path_.c_str()};  // seeks, but cannot read
  int32_t length = -1;
  uint8_t *image = nullptr;
  fault f = load_nvm_file(&file, &image, &length);
  EXPECT_EQ(1, f.status);
  EXPECT_EQ(EBADF, f.errnum);
  EXPECT_EQ(path_, f.line);
  EXPECT_EQ(nullptr, image);
  close(file.descriptor);
}

// Only a regular file is taken, and a refused one is not left open.
TEST_F(NvmFile, OpensOnlyARegularFile) {
  const struct {
    std::string path;
    int errnum;
    std::string line;
  } cases[] = {
      {folder_, 0, folder_ + ": not a regular file"},
      {folder_ + "/none.nvm", ENOENT, folder_ + "/none.nvm"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    int descriptor = -2;
    int next = dup(0);  // the lowest free descriptor, which a leak would take
    close(next);
    fault f = open_nvm_file(c.path.c_str(), &descriptor);
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(c.errnum, f.errnum);
    EXPECT_EQ(c.line, f.line);
    EXPECT_EQ(-2, descriptor);
    int after = dup(0);
    EXPECT_EQ(next, after);
    close(after);
  }
}

TEST(CheckImage, ComplementsTheSeedXoredWithTheWholeWords) {
  std::vector<uint8_t> bytes(200 * 1024 + 10);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  int descriptor = nvm_descriptor(bytes);
  ASSERT_GE(descriptor, 0);
  const struct {
    uint32_t skip;  // bytes before the image
    uint32_t length;
  } cases[] = {
      {0, 0}, {0, 3}, {0, 4}, {2, 9}, {0, 64 * 1024}, {1, 64 * 1024 + 4}, {6, 200 * 1024 + 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    const uint32_t seed = 0x1234ABCD;
    ASSERT_EQ(c.skip, lseek(descriptor, c.skip, SEEK_SET));
    EXPECT_EQ(checksum32(bytes.data() + c.skip, c.length, seed),
              check_image(descriptor, c.length, seed));
    // The position is left behind the last whole word read.
    EXPECT_EQ(c.skip + (c.length & ~3u), lseek(descriptor, 0, SEEK_CUR));
  }
  close(descriptor);
}

TEST(CheckImage, GivesAllOnesWhenAWordIsCutShort) {
  std::vector<uint8_t> bytes(64 * 1024 + 6, 0);
  int descriptor = nvm_descriptor(bytes);
  ASSERT_GE(descriptor, 0);
  // Zero bytes under an all-ones seed would sum to 0: only the cut word can
  // make the result all ones.
  const struct {
    uint32_t start;
    uint32_t length;
  } cases[] = {
      {64 * 1024, 8},      // the second word has 2 bytes
      {0, 64 * 1024 + 8},  // cut in the second read block
      {0, 0xFFFFFFFF},
      {64 * 1024 + 6, 4},  // nothing left at all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    lseek(descriptor, c.start, SEEK_SET);
    EXPECT_EQ(0xFFFFFFFFu, check_image(descriptor, c.length, 0xFFFFFFFF));
  }
  close(descriptor);
}

TEST(CheckFileName, TestsOnlyTheLastComponent) {
  const struct {
    const char *path;
    int accepted;
  } cases[] = {
      {"fw-1.2_final.nvm", 1},
      {"dir with blanks/fw.nvm", 1},  // only the last component counts
      {"C:\\Program Files\\fw.nvm", 1},
      {"a\\b c/fw.nvm", 1},
      {"dir/", 1},  // empty: the open fails on its own
      {"", 1},
      {"fw 1.nvm", 0},
      {"fw+1.nvm", 0},
      {"dir/fw:1.nvm", 0},
      {"dir\\fw 1.nvm", 0},
      {"fw\x80.nvm", 0},  // bytes from 0x80 up
      {"fw\xFF", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.accepted, check_file_name(c.path));
  }
}
