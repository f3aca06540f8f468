// Reference PIBs and NVM files, generated from fixed seeds so that their bytes
// (and so the digests the tool's stamping table carries) never change.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/common.h"
#include "sim/sim_device.h"
#include "sim/sim_layout.h"

namespace {

// xorshift32: small, and the same on every platform.
struct byte_source {
  uint32_t state;
  uint8_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 24);
  }
  void fill(uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) bytes[i] = next();
  }
};

struct pib_recipe {
  uint16_t length;
  const char *identifier;
  uint32_t stamp_value;
};

// User and factory PIBs of one variant share the digest region only. Their
// lengths differ so that a tool sending one PIB with the other's length is
// caught, and their identifiers are longer than either stamped text so that a
// stamp which does not clear the field leaves a visible tail.
constexpr pib_recipe USER_RECIPES[3] = {
    {12000, "KLV512PXB2_PIB099XX_WM_USER_SETTINGS_0", 1234},
    {12000, "KLV512PXB2_PIB100NA_WM_USER_SETTINGS_1", 2345},
    {14000, "KLV512PXB2_PIB100CEB_WM_USER_SETTINGS_2", 3456},
};
constexpr pib_recipe FACTORY_RECIPES[3] = {
    {11800, "KLV512PXB2_PIB099XX_WM_FACTORY_DEFAULT_0", 0},
    {11800, "KLV512PXB2_PIB100NA_WM_FACTORY_DEFAULT_1", 0},
    {13600, "KLV512PXB2_PIB100CEB_WM_FACTORY_DEFAULT_2", 0},
};

std::vector<uint8_t> make_pib(int variant, bool factory) {
  assert(variant >= 0 && variant <= 2);
  const pib_recipe &recipe = factory ? FACTORY_RECIPES[variant] : USER_RECIPES[variant];
  std::vector<uint8_t> pib(recipe.length);
  byte_source rest{0x50494200u + static_cast<uint32_t>(variant) * 2 + (factory ? 1 : 0)};
  rest.fill(pib.data(), pib.size());
  byte_source region{0x44494700u + static_cast<uint32_t>(variant)};
  region.fill(pib.data() + SIM_PIB_DIGEST_START, SIM_PIB_DIGEST_LENGTH);

  pib[SIM_PIB_VERSION] = 4;
  pib[SIM_PIB_VERSION + 1] = 3;
  put_le16(pib.data(), 2, 0);
  put_le16(pib.data(), SIM_PIB_LENGTH, recipe.length);
  put_le16(pib.data(), 6, 0);
  std::memset(pib.data() + SIM_PIB_IDENTIFIER, 0, SIM_PIB_IDENTIFIER_SIZE);
  std::memcpy(pib.data() + SIM_PIB_IDENTIFIER, recipe.identifier, std::strlen(recipe.identifier));
  put_le32(pib.data(), SIM_PIB_STAMP_VALUE, recipe.stamp_value);
  put_le32(pib.data(), SIM_PIB_STAMP_FLAG, 0);
  put_le32(pib.data(), SIM_PIB_CHECKSUM, 0);
  put_le32(pib.data(), SIM_PIB_CHECKSUM, checksum32(pib.data(), pib.size(), 0));
  return pib;
}

}  // namespace

std::vector<uint8_t> sim_reference_pib(int variant) { return make_pib(variant, false); }

std::vector<uint8_t> sim_factory_pib(int variant) { return make_pib(variant, true); }

std::array<uint8_t, 32> sim_pib_digest(const std::vector<uint8_t> &pib) {
  // Bytes the PIB does not hold enter the digest as zeros, as they would from
  // the tool's zero-filled buffer.
  uint8_t region[SIM_PIB_DIGEST_LENGTH] = {};
  if (pib.size() > SIM_PIB_DIGEST_START) {
    size_t held = std::min(pib.size() - SIM_PIB_DIGEST_START, SIM_PIB_DIGEST_LENGTH);
    std::memcpy(region, pib.data() + SIM_PIB_DIGEST_START, held);
  }
  return sim_sha256(region, sizeof region);
}

std::vector<uint8_t> sim_sample_nvm(size_t size, uint32_t seed) {
  assert(size >= 256);
  constexpr int IMAGES = 4;
  const size_t room = size - IMAGES * SIM_NVM_HEADER_LENGTH;
  // A small image of 6 bytes puts the next header off a word boundary and
  // leaves 2 bytes outside its checksum.
  size_t lengths[IMAGES] = {room / 8 + 3, room / 2, 6, 0};
  lengths[3] = room - lengths[0] - lengths[1] - lengths[2];

  std::vector<uint8_t> file(size);
  byte_source source{0x4E564D00u ^ (seed * 0x9E3779B9u) ^ 1u};
  size_t offset = 0;
  for (int i = 0; i < IMAGES; ++i) {
    uint8_t *header = file.data() + offset;
    uint8_t *image = header + SIM_NVM_HEADER_LENGTH;
    source.fill(header, SIM_NVM_HEADER_LENGTH);  // the words the chain does not use
    source.fill(image, lengths[i]);
    size_t next = offset + SIM_NVM_HEADER_LENGTH + lengths[i];
    put_le32(header, SIM_NVM_VERSION, SIM_NVM_HEADER_VERSION);
    put_le32(header, SIM_NVM_IMAGE_LENGTH, static_cast<uint32_t>(lengths[i]));
    put_le32(header, SIM_NVM_IMAGE_CHECKSUM, checksum32(image, lengths[i], 0));
    put_le32(header, SIM_NVM_NEXT_HEADER, i + 1 < IMAGES ? static_cast<uint32_t>(next) : 0);
    put_le32(header, SIM_NVM_HEADER_CHECKSUM, 0);
    put_le32(header, SIM_NVM_HEADER_CHECKSUM, checksum32(header, SIM_NVM_HEADER_LENGTH, 0));
    offset = next;
  }
  assert(offset == size);
  return file;
}

uint8_t sim_check_nvm(const std::vector<uint8_t> &image) {
  size_t offset = 0;
  for (;;) {
    if (image.size() < SIM_NVM_HEADER_LENGTH || image.size() - SIM_NVM_HEADER_LENGTH < offset) {
      return SIM_KEYED_BAD_HEADER;
    }
    const uint8_t *header = image.data() + offset;
    if (get_le32(header, SIM_NVM_VERSION) != SIM_NVM_HEADER_VERSION ||
        checksum32(header, SIM_NVM_HEADER_LENGTH, 0) != 0) {
      return SIM_KEYED_BAD_HEADER;
    }
    size_t length = get_le32(header, SIM_NVM_IMAGE_LENGTH);
    size_t start = offset + SIM_NVM_HEADER_LENGTH;
    if (image.size() - start < length ||
        checksum32(image.data() + start, length, 0) != get_le32(header, SIM_NVM_IMAGE_CHECKSUM)) {
      return SIM_KEYED_BAD_IMAGE;
    }
    size_t next = get_le32(header, SIM_NVM_NEXT_HEADER);
    if (next == 0) return 0;
    // A chain that points backwards would never end on a real device either.
    if (next <= offset) return SIM_KEYED_BAD_HEADER;
    offset = next;
  }
}
