// The record that an upgrade is under way. Between the factory reset and the
// last restart, a device's own configuration exists only in its backup file;
// if the run ends in between (a kill, a lost session, a power cut), the
// record tells the next run which backup to finish the upgrade with, so that
// the device's factory PIB is never taken for its own. Both live in the state
// directory, so the next run finds them wherever it is started.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upgrade/record.h"
#include "upgrade/state.h"

int journal_record_name(const uint8_t *address, char *name, int size) {
  int needed =
      std::snprintf(name, static_cast<size_t>(size), "%02X%02X%02X%02X%02X%02X.resume", address[0],
                    address[1], address[2], address[3], address[4], address[5]);
  return needed > 0 && needed < size ? 0 : -1;
}

int backup_name_is_plain(const char *name) {
  size_t length = std::strlen(name);
  if (length < 5 || length >= JOURNAL_NAME_SIZE || name[0] == '.') return 0;
  if (std::strcmp(name + length - 4, ".pib") != 0) return 0;
  for (const char *p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    if (!plain) return 0;
  }
  return 1;
}

const char *record_line_fault(const char *line, const uint8_t *address) {
  // The name must be a plain backup name in the state directory, never a
  // path, and one of this adapter's own backups: another adapter's
  // configuration would carry its keys and identity onto this one.
  if (!backup_name_is_plain(line)) return "not a backup's name";
  char own[16];
  std::snprintf(own, sizeof own, "%02X%02X%02X%02X%02X%02X-", address[0], address[1], address[2],
                address[3], address[4], address[5]);
  if (std::strncmp(line, own, std::strlen(own)) != 0) return "not this adapter's";
  return nullptr;
}

int journal_write(const uint8_t *address, const char *backup_name) {
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  char line[JOURNAL_NAME_SIZE + 1];
  int length = std::snprintf(line, sizeof line, "%s\n", backup_name);
  if (length <= 0 || length >= static_cast<int>(sizeof line)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return state_write(name, line, static_cast<size_t>(length), true);
}

int journal_read(const uint8_t *address, char *backup_name, int size, char *why, int why_size) {
  if (size > 0) backup_name[0] = '\0';
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  if (!state_exists(name)) return 0;
  std::snprintf(backup_name, static_cast<size_t>(size), "%s", name);
  char line[JOURNAL_NAME_SIZE + 1] = {};
  int got = state_read(name, line, sizeof line - 1, why, why_size);
  if (got < 0) return -1;
  line[got] = '\0';
  char *end = std::strchr(line, '\n');
  if (end) *end = '\0';
  if (const char *fault = record_line_fault(line, address)) {
    std::snprintf(why, static_cast<size_t>(why_size), "%s", fault);
    return -1;
  }
  if (static_cast<int>(std::strlen(line)) >= size) {
    std::snprintf(why, static_cast<size_t>(why_size), "%s", "not a backup's name");
    return -1;
  }
  std::memcpy(backup_name, line, std::strlen(line) + 1);
  return 1;
}

int journal_remove(const uint8_t *address) {
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  return state_remove(name);
}
