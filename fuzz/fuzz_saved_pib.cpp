// The checks on a saved PIB and on the line of a resume record: both come
// from files that a restore or the next run reads back.
//
// Input: one control byte, then the bytes. Control bit 0 set: the bytes are a
// record's text for the adapter 00:B0:52:AA:BB:CC: its backup's name, then
// the backup's digest.
// Clear: they are a PIB file; bit 1 set renews its length field and bit 2 its
// checksum, so that most inputs get past the first checks.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pib/pib.h"
#include "upgrade/record.h"

static uint8_t pib[PIB_BUFFER_SIZE];

static void check_record(const uint8_t *data, size_t size) {
  static const uint8_t address[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const char *text = reinterpret_cast<const char *>(data);
  resume_record record;
  const char *fault = parse_record(text, size, address, &record);
  if (fault) return;
  // A record that names a backup names a plain name of this adapter's, never
  // a path or a hidden file: its first line, whole.
  std::string line = record.backup_name;
  FUZZ_CHECK(line.compare(0, 13, "00B052AABBCC-") == 0);
  FUZZ_CHECK(line.find('/') == std::string::npos);
  FUZZ_CHECK(line.size() > 4 && line.compare(line.size() - 4, 4, ".pib") == 0);
  FUZZ_CHECK(line.size() < JOURNAL_NAME_SIZE);
  FUZZ_CHECK(record_line_fault(line.c_str(), address) == nullptr);
  FUZZ_CHECK(size >= line.size() && std::memcmp(text, line.data(), line.size()) == 0);
  // After it, nothing but its newline, or the digest's line whole.
  size_t rest = size - line.size();
  if (record.bound) {
    FUZZ_CHECK(rest == 1 + SHA256_TEXT_SIZE && text[line.size()] == '\n');
    char digest[SHA256_TEXT_SIZE];
    FUZZ_CHECK(std::memcmp(text + line.size() + 1, sha256_text(record.backup_sha256, digest),
                           SHA256_TEXT_SIZE - 1) == 0);
  } else {
    FUZZ_CHECK(rest == 0 || (rest == 1 && text[line.size()] == '\n'));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t control = data[0];
  if (control & 1) {
    check_record(data + 1, size - 1);
    return 0;
  }
  uint32_t length = static_cast<uint32_t>(size - 1 < sizeof pib ? size - 1 : sizeof pib);
  std::memset(pib, 0, sizeof pib);
  std::memcpy(pib, data + 1, length);
  if ((control & 2) && length >= PIB_LENGTH_OFFSET + 2)
    put_le16(pib, PIB_LENGTH_OFFSET, static_cast<uint16_t>(length));
  if ((control & 4) && length >= PIB_CHECKSUM_OFFSET + 4) {
    put_le32(pib, PIB_CHECKSUM_OFFSET, 0);
    put_le32(pib, PIB_CHECKSUM_OFFSET, checksum32(pib, length, 0));
  }
  char why[160];
  std::memset(why, 0x55, sizeof why);
  if (check_saved_pib(pib, length, why, sizeof why) != 0) {
    // Every refusal says why, in one terminated line.
    size_t said = strnlen(why, sizeof why);
    FUZZ_CHECK(said > 0 && said < sizeof why);
    FUZZ_CHECK(std::strchr(why, '\n') == nullptr);
    return 0;
  }
  // Whatever passes is a whole PIB this tool could have saved.
  FUZZ_CHECK(get_le16(pib, PIB_LENGTH_OFFSET) == length);
  FUZZ_CHECK(checksum32(pib, length, 0) == 0);
  FUZZ_CHECK(pib[PIB_VERSION_OFFSET] == 4 && pib[PIB_VERSION_OFFSET + 1] == 3);
  FUZZ_CHECK(length >= PIB_STAMPED_LENGTH && length <= PIB_BUFFER_SIZE);
  return 0;
}
