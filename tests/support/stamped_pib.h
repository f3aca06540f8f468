// A PIB as stamping must leave it, for the tests of stamping itself, of the
// upgrade against simulated devices and of the built tool end to end.
//
// The offsets and the two variants' values are written out here, apart from
// the tool's own constants, so that a wrong constant in the tool shows as a
// failure instead of being copied into what the tests expect.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/common.h"

namespace stamped_pib_layout {

constexpr size_t LENGTH_OFFSET = 4;  // 16 bits: the bytes the checksum covers
constexpr size_t CHECKSUM_OFFSET = 8;
constexpr size_t IDENTIFIER_OFFSET = 116;
constexpr size_t IDENTIFIER_LENGTH = 64;
constexpr size_t STAMP_VALUE_OFFSET = 11354;
constexpr size_t STAMP_FLAG_OFFSET = 11358;

constexpr const char *IDENTIFIERS[2] = {"KLV512PXB2_PIB108NA_WM", "KLV512PXB2_PIB108CEB_WM"};
constexpr uint32_t STAMP_VALUES[2] = {5000, 4000};

}  // namespace stamped_pib_layout

// `served`, a PIB of `variant` (1 or 2), as stamping leaves it: the
// variant's identifier in a field cleared to its end, the variant's stamp
// value and a stamp flag of 1 (where `served` is long enough to hold them),
// and a checksum that makes the whole words of the PIB's own length sum to
// 0. Every other byte is as it was served.
inline std::vector<uint8_t> stamped_pib(int variant, std::vector<uint8_t> served) {
  using namespace stamped_pib_layout;
  std::vector<uint8_t> &pib = served;
  std::memset(&pib[IDENTIFIER_OFFSET], 0, IDENTIFIER_LENGTH);
  const char *identifier = IDENTIFIERS[variant - 1];
  std::memcpy(&pib[IDENTIFIER_OFFSET], identifier, std::strlen(identifier));
  if (pib.size() >= STAMP_FLAG_OFFSET + 4) {
    put_le32(pib.data(), STAMP_VALUE_OFFSET, STAMP_VALUES[variant - 1]);
    put_le32(pib.data(), STAMP_FLAG_OFFSET, 1);
  }
  put_le32(pib.data(), CHECKSUM_OFFSET, 0);
  size_t length = std::min<size_t>(get_le16(pib.data(), LENGTH_OFFSET), pib.size());
  put_le32(pib.data(), CHECKSUM_OFFSET, checksum32(pib.data(), length, 0));
  return pib;
}

// Passes when `actual` holds exactly the bytes of `expected`; otherwise
// names the first offset where they part, which a printout of two PIBs
// would bury.
inline testing::AssertionResult same_bytes(const std::vector<uint8_t> &expected,
                                           const std::vector<uint8_t> &actual) {
  if (expected.size() != actual.size())
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i])
      return testing::AssertionFailure()
             << "byte " << i << " is " << int{actual[i]} << ", not " << int{expected[i]};
  }
  return testing::AssertionSuccess();
}
