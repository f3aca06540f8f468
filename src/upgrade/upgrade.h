// The firmware upgrade: the sweep over interfaces and devices, the per-device
// firmware check, the upgrade procedure and PIB compatibility stamping.
#pragma once

#include <cstdint>

#include "common/common.h"

constexpr uint32_t CURRENT_FIRMWARE_BUILD = 4235;
constexpr int DEVICE_LIST_SIZE = 1530;  // room for 255 addresses
constexpr int VERSION_TEXT_SIZE = 128;
constexpr int PIB_BUFFER_SIZE = 16000;
constexpr uint8_t KEYED_FLASH_ACTION = 3;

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

// Walks the interfaces of capture_device_names in order, numbering them from
// 1 in the channel's ifindex, and upgrades each. Returns at once, silently,
// when the list cannot be fetched.
void upgrade_all_interfaces(plc_context *context);
// Opens the interface at the channel's ifindex, discovers up to 255 devices
// and checks each, the last to answer first (a device that answered twice is
// checked twice); closes it. Returns 0; an interface that cannot be opened
// ends the run.
int upgrade_interface(plc_context *context);

// For the channel's peer: reads the whole NVM file into memory anew and
// checks its chain there (load_nvm_file), before any frame goes to the
// device, waits for the device to answer (boot loader or firmware) and reads
// its build. 4235 or more (unsigned) counts as current; anything else is
// reported out-of-date and upgraded with that very copy, released before
// returning. Every failure ends the run: the file's line (naming it),
// "Device not connected", or the upgrade's own lines.
void check_device(plc_context *context);

// Upgrades the peer through its three restarts and counts it; every failure
// ends the run with its line. Nothing on the device changes until its user
// PIB has been read, checked, stamped and saved to a backup file (reported
// with "User PIB saved in %s"); the file stays whatever the outcome. Uses
// static PIB buffers, so it is not reentrant.
void upgrade_device(plc_context *context, const uint8_t *nvm_image, int32_t nvm_image_length,
                    char *version_text);
// Waits for the peer to go silent and to answer again; ends the run with
// "Device did not Reset" or "Device did not Start". `version_text` holds
// VERSION_TEXT_SIZE bytes.
void restart_wait(plc_context *context, char *version_text);

// Writes the first `length` bytes of `pib` to a new file in the current
// directory named after `address` and the UTC time, for instance
// "00B052AABBCC-20261214T101500Z.pib", with "-1", "-2", ... before ".pib"
// when that name is taken: created exclusively with mode 0600, written whole
// and synced. Returns 0 with the name in `path`; -1 with errno set otherwise,
// `path` then holding the name last tried (or "" if none), and no partial
// file left behind.
int save_user_pib(const uint8_t *address, const uint8_t *pib, uint32_t length, char *path,
                  int path_size);

// SHA-256 of FIPS 180-2.
struct sha256_state {
  uint32_t words[8];
  uint64_t count;  // bytes added
  uint8_t block[64];
};
void sha256_start(sha256_state *state);
void sha256_add(sha256_state *state, const void *bytes, size_t count);
void sha256_finish(sha256_state *state, uint8_t digest[32]);

// The two PIB variants that stamping recognises, by digest, in order.
extern const uint8_t expected_digests[2][32];

// Recognises the 16000-byte PIB buffer by the digest of its digest region,
// stamps its identifier and settings and renews the checksum over its
// pib_length bytes. An unknown PIB, or one whose pib_length exceeds the
// buffer, ends the run with "Device PIB not compatible" before any byte is
// changed. Stamping a stamped PIB changes nothing.
void stamp_pib(uint8_t *pib);
