// The user's copy of a device's configuration, written before the upgrade
// first changes the device: if the upgrade fails after that, the device is
// left at its factory defaults and this file is all that remains of its
// network keys and settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "channel/clock.h"
#include "upgrade/upgrade.h"

// Backups of the same device within one second get "-1", "-2", ... before
// ".pib"; past this many the directory is plainly not a place to save in.
static constexpr int MOST_SUFFIXES = 1000;

static int write_whole(int descriptor, const uint8_t *data, uint32_t length) {
  while (length > 0) {
    ssize_t written = write(descriptor, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += written;
    length -= static_cast<uint32_t>(written);
  }
  return 0;
}

int save_user_pib(const uint8_t *address, const uint8_t *pib, uint32_t length, char *path,
                  int path_size) {
  if (path_size > 0) path[0] = '\0';
  time_value now;
  if (time_of_day(&now) != 0) return -1;
  time_t seconds = now.seconds;
  struct tm utc;
  if (!gmtime_r(&seconds, &utc)) return -1;
  char stamp[20];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

  int descriptor = -1;
  for (int suffix = 0; descriptor == -1 && suffix <= MOST_SUFFIXES; ++suffix) {
    char tail[16] = "";
    if (suffix > 0) std::snprintf(tail, sizeof tail, "-%d", suffix);
    int needed = std::snprintf(path, static_cast<size_t>(path_size),
                               "%02X%02X%02X%02X%02X%02X-%s%s.pib", address[0], address[1],
                               address[2], address[3], address[4], address[5], stamp, tail);
    if (needed < 0 || needed >= path_size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // Exclusive: an earlier backup is never overwritten. 0600: it holds the
    // device's keys.
    descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor == -1 && errno != EEXIST) return -1;
  }
  if (descriptor == -1) return -1;  // errno is still EEXIST

  if (write_whole(descriptor, pib, length) != 0 || fsync(descriptor) != 0) {
    int saved = errno;
    close(descriptor);
    // A partial copy would pass for the configuration the device had.
    unlink(path);
    errno = saved;
    return -1;
  }
  if (close(descriptor) != 0) {
    int saved = errno;
    unlink(path);
    errno = saved;
    return -1;
  }
  // The file's name is an entry of the directory: without this, a power cut
  // right after the factory reset could lose the name of a synced file.
  return sync_directory();
}
