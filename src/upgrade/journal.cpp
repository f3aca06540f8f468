// The record that an upgrade is under way. Between the factory reset and the
// last restart, a device's own configuration exists only in its backup file;
// if the run ends in between (a kill, a lost session, a power cut), the
// record tells the next run in the same directory which backup to finish the
// upgrade with, so that the device's factory PIB is never taken for its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upgrade/upgrade.h"

int journal_record_name(const uint8_t *address, char *name, int size) {
  int needed =
      std::snprintf(name, static_cast<size_t>(size), "%02X%02X%02X%02X%02X%02X.resume", address[0],
                    address[1], address[2], address[3], address[4], address[5]);
  return needed > 0 && needed < size ? 0 : -1;
}

int sync_directory() {
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory == -1) return -1;
  int result = fsync(directory);
  int saved = errno;
  close(directory);
  errno = saved;
  return result;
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

int journal_write(const uint8_t *address, const char *backup_name) {
  char name[JOURNAL_NAME_SIZE];
  char temporary[JOURNAL_NAME_SIZE + 8];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  std::snprintf(temporary, sizeof temporary, "%s.new", name);
  char line[JOURNAL_NAME_SIZE + 1];
  int length = std::snprintf(line, sizeof line, "%s\n", backup_name);
  if (length <= 0 || length >= static_cast<int>(sizeof line)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Written aside, synced, then renamed over any earlier record and the
  // directory synced: after a power cut the record is the old one or the new
  // one, whole, never a torn line.
  int descriptor = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor == -1) return -1;
  ssize_t written = write(descriptor, line, static_cast<size_t>(length));
  if (written != length || fsync(descriptor) != 0) {
    int saved = written < 0 || written == length ? errno : EIO;
    close(descriptor);
    unlink(temporary);
    errno = saved;
    return -1;
  }
  if (close(descriptor) != 0 || rename(temporary, name) != 0) {
    int saved = errno;
    unlink(temporary);
    errno = saved;
    return -1;
  }
  return sync_directory();
}

int journal_read(const uint8_t *address, char *backup_name, int size) {
  if (size > 0) backup_name[0] = '\0';
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) return errno == ENOENT ? 0 : -1;
  char line[JOURNAL_NAME_SIZE + 1];
  ssize_t got = read(descriptor, line, sizeof line - 1);
  int saved = errno;
  close(descriptor);
  if (got < 0) {
    errno = saved;
    return -1;
  }
  line[got] = '\0';
  char *end = std::strchr(line, '\n');
  if (end) *end = '\0';
  // The name comes from a file anyone with access to the directory could
  // have written: it must be a plain backup name here, never a path.
  if (!backup_name_is_plain(line) || static_cast<int>(std::strlen(line)) >= size) {
    std::snprintf(backup_name, static_cast<size_t>(size), "%s", name);
    errno = EINVAL;
    return -1;
  }
  std::memcpy(backup_name, line, std::strlen(line) + 1);
  return 1;
}

int journal_remove(const uint8_t *address) {
  char name[JOURNAL_NAME_SIZE];
  if (journal_record_name(address, name, sizeof name) != 0) return -1;
  if (unlink(name) != 0 && errno != ENOENT) return -1;
  return sync_directory();
}
