// Recognising a PIB as one of the variants the new firmware accepts, and
// stamping it with that variant's identifier and settings.
#include <cstring>

#include "console/console.h"
#include "pib/pib.h"
#include "pib_digests.h"

// A variant more is one row here and its digest's build setting.
const pib_variant_row pib_variants[] = {
    {PLC_PIB_DIGEST_1_BYTES, "KLV512PXB2_PIB108NA_WM", 5000},
    {PLC_PIB_DIGEST_2_BYTES, "KLV512PXB2_PIB108CEB_WM", 4000},
};
const int PIB_VARIANT_COUNT = sizeof pib_variants / sizeof pib_variants[0];

const char *const unknown_pib_note =
    PLC_SIMULATOR_BUILD ? "This is a simulator build: it knows only plc-sim's PIBs"
                          " (see \"Building for real products\" in the operator guide)"
                        : nullptr;

void pib_region_digest(const uint8_t *pib, uint8_t digest[PIB_DIGEST_SIZE]) {
  sha256_state state;
  sha256_start(&state);
  sha256_add(&state, pib + PIB_DIGEST_REGION_OFFSET, PIB_DIGEST_REGION_LENGTH);
  sha256_finish(&state, digest);
}

int pib_variant(const uint8_t *pib) {
  uint16_t length = get_le16(pib, PIB_LENGTH_OFFSET);
  // A length past the buffer would make the checksum read beyond it; one
  // short of the stamp's last field would judge and stamp bytes that are
  // not the device's. No variant the firmware accepts is either.
  if (length > PIB_BUFFER_SIZE || length < PIB_STAMPED_LENGTH) return 0;

  uint8_t digest[PIB_DIGEST_SIZE];
  pib_region_digest(pib, digest);
  for (int i = 0; i < PIB_VARIANT_COUNT; ++i) {
    if (std::memcmp(digest, pib_variants[i].digest, sizeof digest) == 0) return i + 1;
  }
  return 0;
}

void stamp_pib(uint8_t *pib) {
  int found = pib_variant(pib);
  if (found == 0) {
    // A simulator build meets a real adapter's PIB this way: the person who
    // built it learns why, and what to build instead.
    if (unknown_pib_note) {
      error(0, 0, "Device PIB not compatible");
      error(1, 0, "%s", unknown_pib_note);
    }
    error(1, 0, "Device PIB not compatible");
  }
  const pib_variant_row *variant = &pib_variants[found - 1];
  uint16_t length = get_le16(pib, PIB_LENGTH_OFFSET);

  // Clearing the whole field first leaves nothing of a longer old identifier.
  std::memset(pib + PIB_IDENTIFIER_OFFSET, 0, PIB_IDENTIFIER_LENGTH);
  std::memcpy(pib + PIB_IDENTIFIER_OFFSET, variant->identifier,
              std::strlen(variant->identifier) + 1);
  put_le32(pib, PIB_STAMP_VALUE_OFFSET, variant->settings);
  put_le32(pib, PIB_STAMP_FLAG_OFFSET, 1);

  put_le32(pib, PIB_CHECKSUM_OFFSET, 0);
  put_le32(pib, PIB_CHECKSUM_OFFSET, checksum32(pib, length, 0));
}
