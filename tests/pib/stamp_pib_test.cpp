#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "pib/pib.h"
#include "sim/sim_device.h"
#include "support/stamped_pib.h"

namespace {

// A 16000-byte PIB buffer as a read leaves it: the reference user PIB of
// `variant` (0 for one of neither variant), zeros after it.
std::vector<uint8_t> pib_buffer(int variant) {
  std::vector<uint8_t> pib = sim_reference_pib(variant);
  pib.resize(PIB_BUFFER_SIZE, 0);
  return pib;
}

TEST(ExpectedDigests, AreThoseOfTheSimulatorsReferencePibs) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    std::array<uint8_t, 32> user = sim_pib_digest(sim_reference_pib(variant));
    std::array<uint8_t, 32> factory = sim_pib_digest(sim_factory_pib(variant));
    EXPECT_EQ(0, std::memcmp(user.data(), pib_variants[variant - 1].digest, 32))
        << "set PLC_PIB_DIGEST_" << variant << " to " << sim_hex(user.data(), 32);
    EXPECT_EQ(user, factory);
  }
}

TEST(StampPib, StampsEachVariantAndRenewsItsChecksum) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    std::vector<uint8_t> before = pib_buffer(variant);
    // The old identifier is longer than the new one: no trace of it may stay.
    ASSERT_GT(std::strlen(reinterpret_cast<const char *>(&before[PIB_IDENTIFIER_OFFSET])),
              std::strlen(stamped_pib_layout::IDENTIFIERS[variant - 1]));
    std::vector<uint8_t> pib = before;
    stamp_pib(pib.data());
    EXPECT_TRUE(same_bytes(stamped_pib(variant, before), pib));
    uint16_t length = get_le16(pib.data(), PIB_LENGTH_OFFSET);
    EXPECT_EQ(0u, checksum32(pib.data(), length, 0));
  }
}

TEST(StampPib, OnlyTheDigestRegionDecides) {
  std::vector<uint8_t> before = pib_buffer(2);
  before[PIB_VERSION_OFFSET] = 9;  // neither version nor key is looked at
  before[PIB_KEY_OFFSET] ^= 0xFF;
  before[PIB_DIGEST_REGION_OFFSET - 1] ^= 0xFF;  // just outside the region
  before[PIB_DIGEST_REGION_OFFSET + PIB_DIGEST_REGION_LENGTH] ^= 0xFF;
  std::vector<uint8_t> pib = before;
  stamp_pib(pib.data());
  EXPECT_TRUE(same_bytes(stamped_pib(2, before), pib));
}

TEST(StampPib, StampingAStampedPibChangesNothing) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    std::vector<uint8_t> once = pib_buffer(variant);
    stamp_pib(once.data());
    std::vector<uint8_t> twice = once;
    stamp_pib(twice.data());
    EXPECT_EQ(once, twice);
  }
}

TEST(StampPib, ChecksumCoversWholeWordsOfPibLengthOnly) {
  // Every PIB that can be stamped reaches past the stamp words (11362); the
  // checksum covers its whole words only.
  const uint16_t lengths[] = {11362, 11363, 11365, 15999, 16000};
  for (uint16_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> before = pib_buffer(1);
    put_le16(before.data(), PIB_LENGTH_OFFSET, length);
    std::vector<uint8_t> pib = before;
    stamp_pib(pib.data());
    EXPECT_TRUE(same_bytes(stamped_pib(1, before), pib));
    EXPECT_EQ(0u, checksum32(pib.data(), length, 0));
    // The 1 to 3 bytes after the last whole word are left out.
    std::vector<uint8_t> tail_changed = pib;
    for (size_t i = length & ~3u; i < length; ++i) tail_changed[i] ^= 0x5A;
    EXPECT_EQ(0u, checksum32(tail_changed.data(), length, 0));
  }
}

TEST(PibVariant, NamesAVariantOnlyForALengthThatHoldsEveryStampedField) {
  const struct {
    uint16_t length;
    int variant;
  } cases[] = {
      {0, 0},     {12, 0},    {180, 0},    // short of the checksum, identifier
      {7196, 0},  {11361, 0},              // past the digest region, one short of the flag
      {11362, 1}, {16000, 1}, {16001, 0},  // the flag's end, the buffer's end, past it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> pib = pib_buffer(1);
    put_le16(pib.data(), PIB_LENGTH_OFFSET, c.length);
    EXPECT_EQ(c.variant, pib_variant(pib.data()));
  }
  EXPECT_EQ(2, pib_variant(pib_buffer(2).data()));
  EXPECT_EQ(0, pib_variant(pib_buffer(0).data()));
}

// A PIB buffer shared with the death test's child, so that what the child did
// to it before it ended can be seen here.
class StampPibDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    // A forked child shares the mapping; a re-executed one would not.
    GTEST_FLAG_SET(death_test_style, "fast");
    void *mapping =
        mmap(nullptr, PIB_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mapping);
    shared = static_cast<uint8_t *>(mapping);
    EXPECT_EXIT((shared[0] = 0xEE, std::exit(1)), testing::ExitedWithCode(1), "");
    ASSERT_EQ(0xEE, shared[0]) << "the child's writes do not reach the parent";
  }
  void TearDown() override { munmap(shared, PIB_BUFFER_SIZE); }

  void load(const std::vector<uint8_t> &pib) { std::memcpy(shared, pib.data(), pib.size()); }
  std::vector<uint8_t> contents() const { return {shared, shared + PIB_BUFFER_SIZE}; }

  uint8_t *shared = nullptr;
};

// The refusal of a PIB of no variant, in a build that knows only the
// simulator's variants, as the tests are built: the line after it tells the
// person who built it why.
const char REFUSAL_LINES[] =
    "^[^\n]*Device PIB not compatible\n"
    "[^\n]*This is a simulator build: it knows only plc-sim's PIBs"
    " \\(see \"Building for real products\" in the operator guide\\)\n$";

TEST_F(StampPibDeathTest, RefusesAnUnknownPibAndLeavesItUntouched) {
  std::vector<uint8_t> unknown = pib_buffer(0);
  std::vector<uint8_t> one_bit_off = pib_buffer(1);
  one_bit_off[PIB_DIGEST_REGION_OFFSET + PIB_DIGEST_REGION_LENGTH - 1] ^= 0x01;
  for (const auto &pib : {unknown, one_bit_off}) {
    load(pib);
    EXPECT_EXIT(stamp_pib(shared), testing::ExitedWithCode(1), REFUSAL_LINES);
    EXPECT_EQ(pib, contents());
  }
}

TEST_F(StampPibDeathTest, RefusesALengthOutsideTheStampedFieldsAndLeavesItUntouched) {
  // Past the buffer, or short of a field stamping reads or writes: whatever
  // lies past pib_length is not the device's.
  for (uint16_t length : {0, 12, 7196, 11361, 16001, 65535}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> pib = pib_buffer(1);
    put_le16(pib.data(), PIB_LENGTH_OFFSET, length);
    load(pib);
    EXPECT_EXIT(stamp_pib(shared), testing::ExitedWithCode(1), REFUSAL_LINES);
    EXPECT_EQ(pib, contents());
  }
}

}  // namespace
