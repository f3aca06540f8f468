// The record that an upgrade is under way. Between the factory reset and the
// last restart, a device's own configuration exists only in its backup file;
// if the run ends in between (a kill, a lost session, a power cut), the
// record tells the next run which backup to finish the upgrade with, so that
// the device's factory PIB is never taken for its own. The record holds the
// backup's digest too, so that only the very bytes it was written with are
// ever resumed from. Both live in the state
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

// The digest's line: exactly 64 lower-case hexadecimal digits, as
// sha256_text writes them.
static bool read_digest_line(const char *text, size_t length, uint8_t *digest) {
  if (length != 2 * SHA256_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return false;
    if (i % 2 == 0)
      digest[i / 2] = static_cast<uint8_t>(value << 4);
    else
      digest[i / 2] = static_cast<uint8_t>(digest[i / 2] | value);
  }
  return true;
}

const char *parse_record(const char *text, size_t length, const uint8_t *address,
                         resume_record *record) {
  *record = {};
  const char *end = static_cast<const char *>(std::memchr(text, '\n', length));
  size_t line_length = end ? static_cast<size_t>(end - text) : length;
  // A byte 0 inside the line would end the name early: the whole line must be
  // the name.
  if (line_length >= JOURNAL_NAME_SIZE || std::memchr(text, '\0', line_length))
    return "not a backup's name";
  char line[JOURNAL_NAME_SIZE];
  std::memcpy(line, text, line_length);
  line[line_length] = '\0';
  if (const char *fault = record_line_fault(line, address)) return fault;
  std::memcpy(record->backup_name, line, line_length + 1);
  size_t rest = end ? length - line_length - 1 : 0;
  if (rest == 0) return nullptr;  // an earlier version's record: the name alone
  const char *digest_line = end + 1;
  if (digest_line[rest - 1] != '\n' ||
      !read_digest_line(digest_line, rest - 1, record->backup_sha256))
    return "not a backup's digest";
  record->bound = true;
  return nullptr;
}

const char *record_backup_fault(const resume_record *record, const uint8_t *bytes, size_t length) {
  uint8_t digest[SHA256_LENGTH];
  backup_sha256(bytes, length, digest);
  if (!record->bound || std::memcmp(digest, record->backup_sha256, SHA256_LENGTH) != 0)
    return "it is not the backup this record was written with";
  return nullptr;
}

int journal_write(const uint8_t *address, const char *backup_name, const uint8_t *backup_sha256) {
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  char digest[SHA256_TEXT_SIZE];
  char text[JOURNAL_NAME_SIZE + SHA256_TEXT_SIZE + 1];
  int length =
      std::snprintf(text, sizeof text, "%s\n%s\n", backup_name, sha256_text(backup_sha256, digest));
  if (length <= 0 || length >= static_cast<int>(sizeof text)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return state_write(name, text, static_cast<size_t>(length), true);
}

int journal_read_record(const uint8_t *address, resume_record *record, char *why, int why_size) {
  *record = {};
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  if (!state_exists(name)) return 0;
  // The largest record that can serve, and one byte more to tell a longer
  // one by.
  char text[JOURNAL_NAME_SIZE + SHA256_TEXT_SIZE + 2];
  int got = state_read(name, text, sizeof text - 1, why, why_size);
  const char *fault = got < 0 ? why : parse_record(text, static_cast<size_t>(got), address, record);
  if (!fault) return 1;
  if (fault != why) std::snprintf(why, static_cast<size_t>(why_size), "%s", fault);
  std::snprintf(record->backup_name, sizeof record->backup_name, "%s", name);
  return -1;
}

int journal_read(const uint8_t *address, char *backup_name, int size, char *why, int why_size) {
  resume_record record;
  int result = journal_read_record(address, &record, why, why_size);
  if (size > 0)
    std::snprintf(backup_name, static_cast<size_t>(size), "%s",
                  result == 0 ? "" : record.backup_name);
  return result;
}

int journal_remove(const uint8_t *address) {
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  return state_remove(name);
}
