// PIB stamping on arbitrary 16000-byte buffers.
//
// Input: one control byte, then the buffer's bytes (cut or padded with zeros
// to 16000). Control bit 0 splices the digest region of the reference PIB of
// variant 1 (bit 1 clear) or 2 (bit 1 set) into the buffer, so that most
// inputs reach the stamping itself rather than the refusal.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "pib/pib.h"
#include "sim/sim_device.h"

static uint8_t pib[PIB_BUFFER_SIZE];
static uint8_t before[PIB_BUFFER_SIZE];
static uint8_t once[PIB_BUFFER_SIZE];
static uint8_t regions[2][PIB_DIGEST_REGION_LENGTH];

static void stamp(void *) { stamp_pib(pib); }

// Whether byte `i` is one that stamping may change.
static bool stamped_field(size_t i) {
  return (i >= PIB_CHECKSUM_OFFSET && i < PIB_CHECKSUM_OFFSET + 4) ||
         (i >= PIB_IDENTIFIER_OFFSET && i < PIB_IDENTIFIER_OFFSET + PIB_IDENTIFIER_LENGTH) ||
         (i >= PIB_STAMP_VALUE_OFFSET && i < PIB_STAMP_FLAG_OFFSET + 4);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (int variant = 1; variant <= 2; ++variant) {
    std::vector<uint8_t> reference = sim_reference_pib(variant);
    std::memcpy(regions[variant - 1], reference.data() + PIB_DIGEST_REGION_OFFSET,
                PIB_DIGEST_REGION_LENGTH);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t control = data[0];
  std::memset(pib, 0, sizeof pib);
  size_t held = size - 1 < sizeof pib ? size - 1 : sizeof pib;
  std::memcpy(pib, data + 1, held);
  if (control & 1)
    std::memcpy(pib + PIB_DIGEST_REGION_OFFSET, regions[(control >> 1) & 1],
                PIB_DIGEST_REGION_LENGTH);
  std::memcpy(before, pib, sizeof pib);

  if (run_guarded(stamp, nullptr) != 0) {
    // A refused PIB is left exactly as it was.
    const char *last_line = unknown_pib_note ? unknown_pib_note : "Device PIB not compatible";
    FUZZ_CHECK(std::strcmp(last_fatal_message(), last_line) == 0);
    FUZZ_CHECK(std::memcmp(pib, before, sizeof pib) == 0);
    return 0;
  }
  uint16_t length = get_le16(pib, PIB_LENGTH_OFFSET);
  // Only a PIB that holds every stamped field is stamped.
  FUZZ_CHECK(length <= PIB_BUFFER_SIZE && length >= PIB_STAMP_FLAG_OFFSET + 4);
  FUZZ_CHECK(checksum32(pib, length, 0) == 0);
  for (size_t i = 0; i < sizeof pib; ++i) FUZZ_CHECK(pib[i] == before[i] || stamped_field(i));
  // The identifier is one of the two texts, zero-padded to the field's end.
  const char *identifier = reinterpret_cast<const char *>(pib + PIB_IDENTIFIER_OFFSET);
  FUZZ_CHECK(std::strcmp(identifier, "KLV512PXB2_PIB108NA_WM") == 0 ||
             std::strcmp(identifier, "KLV512PXB2_PIB108CEB_WM") == 0);
  for (size_t i = std::strlen(identifier); i < PIB_IDENTIFIER_LENGTH; ++i)
    FUZZ_CHECK(identifier[i] == 0);

  // Stamping a stamped PIB changes nothing.
  std::memcpy(once, pib, sizeof pib);
  FUZZ_CHECK(run_guarded(stamp, nullptr) == 0);
  FUZZ_CHECK(std::memcmp(pib, once, sizeof pib) == 0);
  return 0;
}
