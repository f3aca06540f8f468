// The user's copy of a device's configuration, written before the upgrade
// first changes the device: if the upgrade fails after that, the device is
// left at its factory defaults and this file is all that remains of its
// network keys and settings.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "channel/clock.h"
#include "console/console.h"
#include "pib/pib.h"
#include "upgrade/record.h"
#include "upgrade/state.h"

// Backups of the same device within one second get "-1", "-2", ... before
// ".pib"; past this many the directory is plainly not a place to save in.
static constexpr int MOST_SUFFIXES = 1000;

int save_user_pib(const uint8_t *address, const uint8_t *pib, uint32_t length, char *name,
                  int name_size) {
  if (name_size > 0) name[0] = '\0';
  time_value now;
  if (time_of_day(&now) != 0) return -1;
  time_t seconds = now.seconds;
  struct tm utc;
  if (!gmtime_r(&seconds, &utc)) return -1;
  char stamp[20];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

  for (int suffix = 0; suffix <= MOST_SUFFIXES; ++suffix) {
    char tail[16] = "";
    if (suffix > 0) std::snprintf(tail, sizeof tail, "-%d", suffix);
    int needed = std::snprintf(name, static_cast<size_t>(name_size),
                               "%02X%02X%02X%02X%02X%02X-%s%s.pib", address[0], address[1],
                               address[2], address[3], address[4], address[5], stamp, tail);
    if (needed < 0 || needed >= name_size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (state_exists(name)) continue;
    // An earlier backup is never overwritten: a name taken meanwhile moves on
    // to the next suffix.
    if (state_write(name, pib, length, false) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

const char *state_file_text(const char *name, char *path) {
  char full[STATE_PATH_SIZE];
  if (state_path(name, full, sizeof full) != 0) std::snprintf(full, sizeof full, "%s", name);
  return escape_text(full, path, STATE_PATH_SIZE);
}

const uint8_t *backup_sha256(const uint8_t *bytes, size_t length, uint8_t *digest) {
  sha256_state state;
  sha256_start(&state);
  sha256_add(&state, bytes, length);
  sha256_finish(&state, digest);
  return digest;
}

const char *sha256_text(const uint8_t *digest, char *text) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_LENGTH; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  text[2 * SHA256_LENGTH] = '\0';
  return text;
}
