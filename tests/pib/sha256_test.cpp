/*
 * Checks the SHA-256 functions against published digests and against the system's sha256sum. Most
 * tests go through one helper that runs start, add and finish over data cut into chosen piece
 * sizes, so the same input can be hashed along different paths and must give one digest. Results
 * are compared as lower-case hex text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pib/pib.h"

static std::string hex_of(const uint8_t digest[32]) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    // High half first, so the byte 0xBA becomes "ba".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0F];
  }
  return text;
}

// The digest of `data`, added in pieces of the given sizes in turn (the last
// size repeats until the data runs out).
static std::string digest_in_pieces(const std::vector<uint8_t> &data,
                                    const std::vector<size_t> &pieces) {
  sha256_state state;
  sha256_start(&state);
  size_t offset = 0;
  // The index stops at the last entry, so `pieces` must not be empty and its last size must not be
  // 0 when there is data, or the loop would never end. Ten bytes with {3, 61, 17} are added as 3
  // and then 7.
  for (size_t i = 0; offset < data.size(); i = i + 1 < pieces.size() ? i + 1 : i) {
    size_t take = std::min(pieces[i], data.size() - offset);
    sha256_add(&state, data.data() + offset, take);
    offset += take;
  }
  uint8_t digest[32];
  sha256_finish(&state, digest);
  return hex_of(digest);
}

static std::string digest_of(const std::string &text) {
  // One more than the length gives a single piece whose size is never 0; empty text skips the
  // loop, so finish follows start directly.
  return digest_in_pieces(std::vector<uint8_t>(text.begin(), text.end()), {text.size() + 1});
}

TEST(Sha256, GivesThePublishedDigestsOfTheStandardsVectors) {
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digest_of("abc"));
  EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
            digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digest_of(""));
}

TEST(Sha256, GivesThePublishedDigestOfAMillionLetters) {
  std::vector<uint8_t> million(1000000, 'a');
  const char *expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(expected, digest_in_pieces(million, {1000000}));
  // 1 and 63 fill the first 64-byte block exactly; 7 and the repeated 1000 then keep ending inside
  // blocks.
  EXPECT_EQ(expected, digest_in_pieces(million, {1, 63, 7, 1000}));
}

TEST(Sha256, AddingNothingChangesNothing) {
  sha256_state state;
  sha256_start(&state);
  sha256_add(&state, nullptr, 0);
  sha256_add(&state, "ab", 2);
  sha256_add(&state, nullptr, 0);
  sha256_add(&state, "c", 1);
  uint8_t digest[32];
  sha256_finish(&state, digest);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex_of(digest));
}

TEST(Sha256, FinishClearsTheState) {
  sha256_state state;
  sha256_start(&state);
  sha256_add(&state, "secret", 6);
  uint8_t digest[32];
  sha256_finish(&state, digest);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&state);
  EXPECT_EQ(sizeof state, static_cast<size_t>(std::count(bytes, bytes + sizeof state, 0)));
}

// The system's sha256sum of `data`, through a temporary file.
static std::string sha256sum_of(const std::vector<uint8_t> &data) {
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/sha256_test_XXXXXX";
  int descriptor = mkstemp(path);
  EXPECT_NE(-1, descriptor);
  FILE *file = fdopen(descriptor, "wb");
  if (!data.empty()) fwrite(data.data(), 1, data.size(), file);
  // Closing flushes the buffered bytes, which must happen before sha256sum reads the file.
  fclose(file);
  std::string command = std::string("sha256sum ") + path;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(nullptr, pipe);
  char line[128] = {};
  if (!fgets(line, sizeof line, pipe)) line[0] = '\0';
  pclose(pipe);
  std::remove(path);
  // The hex digest comes first on the line, before the file name. With no output the result is
  // empty, which the caller's length check catches.
  return std::string(line).substr(0, 64);
}

TEST(Sha256, AgreesWithSha256sumAroundEveryPaddingBoundary) {
  std::mt19937 random(20261214);
  // Padding takes at least 9 bytes: 55 bytes still fit one 64-byte block, 56 need a second, and
  // 119 and 120 repeat that one block later.
  const size_t lengths[] = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4620};
  const std::vector<std::vector<size_t>> piece_plans = {{1 << 20}, {1}, {3, 61, 17}, {64}, {65, 2}};
  for (size_t length : lengths) {
    std::vector<uint8_t> data(length);
    for (auto &byte : data) byte = static_cast<uint8_t>(random());
    std::string expected = sha256sum_of(data);
    ASSERT_EQ(64u, expected.size());
    for (const auto &pieces : piece_plans) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", first piece " << pieces[0]);
      EXPECT_EQ(expected, digest_in_pieces(data, pieces));
    }
  }
}
