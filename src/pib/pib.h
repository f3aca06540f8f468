// The device's configuration, its PIB: the layout of its fields, reading it
// from a device and putting it back, checking a saved copy, and recognising
// and stamping the variants the new firmware takes.
//
//   pib_io.cpp       read_pib, flash_pib: the PIB on the wire
//   pib_file.cpp     check_saved_pib, load_pib_file: a PIB in a file
//   stamp_pib.cpp    the variant table, pib_variant, stamp_pib
//   sha256.cpp       the digest that names a variant
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"

// Room for one whole PIB: every PIB read, loaded or stamped lives in a buffer
// of this size.
constexpr int PIB_BUFFER_SIZE = 16000;

// PIB layout, bytes from the PIB's start; multi-byte fields little-endian and
// unaligned.
//   offset  size  field
//   0       2     pib_version (4, 3 for the new firmware)
//   4       2     pib_length: bytes read, checksummed and downloaded
//   8       4     pib_checksum, checksum32 of pib_length bytes taken while 0
//   18      16    pib_key, sent with KEYED_FLASH
//   116     64    pib_identifier, zero-padded text
//   2576    4620  pib_digest_region, SHA-256 input that names the variant
//   11354   4     pib_stamp_value
//   11358   4     pib_stamp_flag
constexpr int PIB_VERSION_OFFSET = 0;
constexpr int PIB_LENGTH_OFFSET = 4;
constexpr int PIB_CHECKSUM_OFFSET = 8;
constexpr int PIB_KEY_OFFSET = 18;
constexpr int PIB_IDENTIFIER_OFFSET = 116;
constexpr int PIB_IDENTIFIER_LENGTH = 64;
constexpr int PIB_DIGEST_REGION_OFFSET = 2576;
constexpr int PIB_DIGEST_REGION_LENGTH = 4620;
constexpr int PIB_STAMP_VALUE_OFFSET = 11354;
constexpr int PIB_STAMP_FLAG_OFFSET = 11358;
// The shortest PIB that holds every field stamping writes.
constexpr int PIB_STAMPED_LENGTH = PIB_STAMP_FLAG_OFFSET + 4;

// Whether the PIB is of version 4.3, the configuration the new firmware takes.
bool pib_is_version_4_3(const uint8_t *pib);

// -- On the wire (pib_io.cpp) --

// Clears the PIB_BUFFER_SIZE-byte `pib` and reads the peer's PIB into it.
// Returns its length; PIB_DAMAGED when it came whole but fails its own
// checksum; 0 or -1 when nothing usable came (the faults of read_module
// reported), including a PIB whose own length field differs from what was
// read.
int read_pib(plc_context *context, uint8_t *pib);
constexpr int PIB_DAMAGED = -2;

// Downloads the `length` bytes of `pib` to the peer as its PIB module,
// flashes it and waits for the restart that follows (restart_wait). Every
// fault ends the run: "Can't download WHAT", "Can't flash WHAT", or the
// restart's own line. `version_text` (VERSION_TEXT_SIZE bytes) receives the
// version the device answers with.
void flash_pib(plc_context *context, const uint8_t *pib, uint32_t length, const char *what,
               char *version_text);

// -- In a file (pib_file.cpp) --

// Whether the `length` bytes of `pib` are a PIB this tool could have saved:
// its size is its own pib_length, it holds its own checksum32, it is of
// version 4.3 and long enough to hold the stamp. 0; -1 with the reason in
// `why`.
int check_saved_pib(const uint8_t *pib, uint32_t length, char *why, int why_size);

// Checks that the file at `path` holds one whole PIB that this tool could
// have saved (check_saved_pib) and loads it into the PIB_BUFFER_SIZE-byte
// `pib`, zeros after it: a regular file no longer than the buffer. Returns
// the length; -1 with the reason in `why` (the name is not part of it);
// `pib` then undefined.
int load_pib_file(const char *path, uint8_t *pib, char *why, int why_size);

// -- Variants and stamping (stamp_pib.cpp, sha256.cpp) --

// SHA-256 of FIPS 180-2.
struct sha256_state {
  uint32_t words[8];
  uint64_t count;  // bytes added
  uint8_t block[64];
};
void sha256_start(sha256_state *state);
void sha256_add(sha256_state *state, const void *bytes, size_t count);
void sha256_finish(sha256_state *state, uint8_t digest[32]);

// The SHA-256 digest of the PIB_DIGEST_REGION_LENGTH bytes at
// PIB_DIGEST_REGION_OFFSET of the PIB_BUFFER_SIZE-byte `pib` (bytes 2576 to
// 7195), which names its variant: into `digest`, whatever the PIB's length.
constexpr int PIB_DIGEST_SIZE = 32;
void pib_region_digest(const uint8_t *pib, uint8_t digest[PIB_DIGEST_SIZE]);

// A PIB variant the new firmware takes: the SHA-256 digest of its digest
// region, which names it (a build setting, PLC_PIB_DIGEST_<n>), and what
// stamping writes into it.
struct pib_variant_row {
  uint8_t digest[PIB_DIGEST_SIZE];
  const char *identifier;  // into pib_identifier, with its terminating zero
  uint32_t settings;       // into pib_stamp_value
};

// The variants, in order: variant n is row n - 1.
extern const pib_variant_row pib_variants[];
extern const int PIB_VARIANT_COUNT;

// The variant (1 to PIB_VARIANT_COUNT) of the PIB in a PIB_BUFFER_SIZE-byte
// buffer, by the digest of its digest region; 0 for a PIB of none, or one
// whose pib_length exceeds the buffer or stops short of any field that
// stamping reads or writes (whatever lies past it is not the device's).
int pib_variant(const uint8_t *pib);

// Recognises the PIB_BUFFER_SIZE-byte PIB buffer with pib_variant, stamps
// its identifier and settings and renews the checksum over its pib_length
// bytes. A PIB of no variant ends the run with "Device PIB not compatible"
// before any byte is changed, followed by unknown_pib_note when there is
// one. Stamping a stamped PIB changes nothing.
void stamp_pib(uint8_t *pib);

// The line after "Device PIB not compatible" in a build that knows only the
// simulator's PIB variants, saying so; null in a build for real products.
extern const char *const unknown_pib_note;
