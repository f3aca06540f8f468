/*
 * Pins down the simulator's hash, its parameter images (PIBs) and its sample firmware chain, so
 * that a change to their bytes shows up. The hash is held to published values, and the PIB
 * digests, turned into hexadecimal text by the helpers, to two fixed strings. The PIB and chain
 * tests then read lengths, checksums and links at their offsets in the raw bytes. The chain is
 * walked by hand as well as given to sim_check_nvm, so builder and checker can't agree on a wrong
 * layout unnoticed; the last test spoils single bytes to see which status comes back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common.h"
#include "sim/sim_device.h"

namespace {

std::string sha256_hex(const std::string &text) {
  std::array<uint8_t, 32> digest =
      sim_sha256(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  return sim_hex(digest.data(), digest.size());
}

std::string digest_hex(const std::vector<uint8_t> &pib) {
  std::array<uint8_t, 32> digest = sim_pib_digest(pib);
  return sim_hex(digest.data(), digest.size());
}

// The tool's stamping table carries these two values: they must never move.
const char *const VARIANT_1_DIGEST =
    "1a7fde25b06472be6292b32ae64eef2396f3610138c866a26bb82af289928de7";
const char *const VARIANT_2_DIGEST =
    "af36f3ac6bc632c2df3884d20100c36a2f6ca7d8728a3b28266ff47556a1a714";

}  // namespace

// The lengths are chosen for the padding: nothing at all, a short block, 56 bytes, and 1000000,
// which is exactly 15625 blocks of 64, so that the padding gets a block of its own.
TEST(SimSha256, MatchesPublishedVectors) {
  const struct {
    std::string message;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the block, so padding takes a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    // The size names the case in a failure, since one message is a million characters long.
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(c.digest, sha256_hex(c.message));
  }
}

TEST(SimReferencePib, KeepsTheDigestsOfBothVariants) {
  EXPECT_EQ(VARIANT_1_DIGEST, digest_hex(sim_reference_pib(1)));
  // The factory PIB has the same digest as the user one although their key bytes and lengths
  // differ, so sim_pib_digest must not be changed to cover those.
  EXPECT_EQ(VARIANT_1_DIGEST, digest_hex(sim_factory_pib(1)));
  EXPECT_EQ(VARIANT_2_DIGEST, digest_hex(sim_reference_pib(2)));
  EXPECT_EQ(VARIANT_2_DIGEST, digest_hex(sim_factory_pib(2)));
  EXPECT_NE(VARIANT_1_DIGEST, digest_hex(sim_reference_pib(0)));
  EXPECT_NE(VARIANT_2_DIGEST, digest_hex(sim_reference_pib(0)));
}

TEST(SimReferencePib, IsAValidPibOfItsOwnLength) {
  for (int variant = 0; variant <= 2; ++variant) {
    for (bool factory : {false, true}) {
      // Names the combination in a failure: 21 is variant 2, factory.
      SCOPED_TRACE(variant * 10 + factory);
      std::vector<uint8_t> pib = factory ? sim_factory_pib(variant) : sim_reference_pib(variant);
      EXPECT_EQ(4, pib[0]);
      EXPECT_EQ(3, pib[1]);
      uint16_t length = get_le16(pib.data(), 4);
      EXPECT_EQ(pib.size(), length);
      EXPECT_LE(length, 16000);
      EXPECT_GE(length, 11362);  // the stamp fields lie inside the checksummed bytes
      // The stored checksum is among the bytes summed, and in a valid PIB it brings the result to
      // 0.
      EXPECT_EQ(0u, checksum32(pib.data(), length, 0));
      // Longer than either stamped identifier, so a stamp must clear its tail.
      EXPECT_GT(std::strlen(reinterpret_cast<const char *>(pib.data() + 116)), 24u);
    }
  }
}

TEST(SimFactoryPib, DiffersFromTheUserPibInKeyAndLength) {
  for (int variant = 1; variant <= 2; ++variant) {
    SCOPED_TRACE(variant);
    std::vector<uint8_t> user = sim_reference_pib(variant);
    std::vector<uint8_t> factory = sim_factory_pib(variant);
    // The 16 key bytes lie at 18 to 33.
    EXPECT_NE(0, std::memcmp(user.data() + 18, factory.data() + 18, 16));
    EXPECT_NE(get_le16(user.data(), 4), get_le16(factory.data(), 4));
  }
  EXPECT_NE(get_le16(sim_reference_pib(1).data(), 4), get_le16(sim_reference_pib(2).data(), 4));
}

TEST(SimSampleNvm, IsAChainOfFourCheckedImages) {
  std::vector<uint8_t> file = sim_sample_nvm(1 << 20);
  ASSERT_EQ(size_t{1} << 20, file.size());
  EXPECT_EQ(0, sim_check_nvm(file));
  int headers = 0;
  bool unaligned_image = false;
  // Each header is 44 bytes with its image right behind it; the word at 36 is the offset of the
  // next header, counted from the start of the file, and 0 in the last one.
  for (size_t offset = 0;; offset = get_le32(file.data(), offset + 36)) {
    ++headers;
    EXPECT_EQ(0x60000000u, get_le32(file.data(), offset));
    EXPECT_EQ(0u, checksum32(file.data() + offset, 44, 0));
    uint32_t length = get_le32(file.data(), offset + 12);
    // Unlike the header, which sums to 0 with its own checksum inside, the image's checksum is
    // kept apart, in the header's word at 16.
    EXPECT_EQ(checksum32(file.data() + offset + 44, length, 0), get_le32(file.data(), offset + 16));
    // At least one image must have a length that is no multiple of 4, so that the checksum's
    // handling of leftover bytes is tried too.
    unaligned_image |= length % 4 != 0;
    if (get_le32(file.data(), offset + 36) == 0) {
      // The last image has to end exactly at the end of the file, with no bytes left over.
      EXPECT_EQ(file.size(), offset + 44 + length);
      break;
    }
  }
  EXPECT_EQ(4, headers);
  EXPECT_TRUE(unaligned_image);
  // The same arguments must give the same bytes each time, and another second argument must give
  // others.
  EXPECT_EQ(sim_sample_nvm(1 << 20), file);
  EXPECT_NE(sim_sample_nvm(1 << 20, 2), file);
  EXPECT_EQ(0, sim_check_nvm(sim_sample_nvm(256)));
}

TEST(SimCheckNvm, RefusesASpoiledChain) {
  const std::vector<uint8_t> good = sim_sample_nvm(4096);
  // Read from the first header, because the second one's place depends on the length of the first
  // image.
  const size_t second = get_le32(good.data(), 36);
  const struct {
    size_t offset;
    uint8_t status;
  } cases[] = {
      {3, 0x1C},            // top byte of the first header's version
      {8, 0x1C},            // a word only the header's checksum covers
      {44, 0x20},           // first byte of the first image
      {second + 40, 0x1C},  // the second header's checksum word
      {second + 44, 0x20},  // the second image
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> bytes = good;
    // One flipped bit is enough: a spoiled header gives 0x1C and a spoiled image 0x20, in the
    // first link of the chain and the second alike.
    bytes[c.offset] ^= 0x01;
    EXPECT_EQ(c.status, sim_check_nvm(bytes));
  }
  // With no bytes there isn't even a header, so this counts as a header fault.
  EXPECT_EQ(0x1C, sim_check_nvm({}));
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  // The headers are still whole when the last byte is missing; only the last image is too short,
  // hence the image status.
  EXPECT_EQ(0x20, sim_check_nvm(truncated));
}
