// The state directory's file edge: the checks on the folder and on each file,
// and the one writer and the one reader every program uses.
#include "upgrade/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "nvm/nvm.h"

namespace {

int state_descriptor = -1;
char state_folder[PATH_MAX] = "";

int refuse(char *why, int why_size, const char *reason) {
  std::snprintf(why, static_cast<size_t>(why_size), "%s", reason);
  return -1;
}

}  // namespace

const char *state_dir_fault(const struct stat *status, uid_t user) {
  if (S_ISLNK(status->st_mode)) return "a symbolic link";
  if (!S_ISDIR(status->st_mode)) return "not a directory";
  if (status->st_uid != 0 && status->st_uid != user) return "owned by another user";
  // Anyone who can add names here could plant a record and a PIB of their
  // own, or a link where we are about to write.
  if (status->st_mode & S_IWOTH) return "writable by others";
  // A group may share the folder only as /tmp is shared: without the sticky
  // bit any member could rename or replace root's files, another adapter's
  // backup under the name a record gives.
  if ((status->st_mode & S_IWGRP) && !(status->st_mode & S_ISVTX))
    return "writable by its group without the sticky bit";
  return nullptr;
}

int use_state_dir(const char *path, bool create, char *why, int why_size) {
  struct stat status;
  if (lstat(path, &status) != 0) {
    if (errno != ENOENT || !create) return refuse(why, why_size, std::strerror(errno));
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
      return refuse(why, why_size, std::strerror(errno));
    if (lstat(path, &status) != 0) return refuse(why, why_size, std::strerror(errno));
  }
  if (const char *fault = state_dir_fault(&status, geteuid())) return refuse(why, why_size, fault);
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor == -1) return refuse(why, why_size, std::strerror(errno));
  // What was checked must be what is held: a folder swapped for another
  // between the two calls is refused.
  struct stat held;
  if (fstat(descriptor, &held) != 0 || held.st_dev != status.st_dev ||
      held.st_ino != status.st_ino) {
    close(descriptor);
    return refuse(why, why_size, "changed while it was being checked");
  }
  // A folder that cannot be written would let a run change an adapter and
  // then fail to keep its backup or record; it is refused before any is.
  if (faccessat(descriptor, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    int saved = errno;
    close(descriptor);
    return refuse(why, why_size, std::strerror(saved));
  }
  if (state_descriptor != -1) close(state_descriptor);
  state_descriptor = descriptor;
  std::snprintf(state_folder, sizeof state_folder, "%s", path);
  return 0;
}

void open_state_dir() {
  const char *named = std::getenv(STATE_DIR_VARIABLE);
  bool create = !named || !*named;
  char path[PATH_MAX + 1];
  if (create) {
    std::snprintf(path, sizeof path, "%s", DEFAULT_STATE_DIR);
  } else if (named[0] == '/') {
    std::snprintf(path, sizeof path, "%s", named);
  } else {
    // Lines name every file by its full path, wherever the run started.
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) error(1, errno, "Can't use state directory %s", named);
    int needed = std::snprintf(path, sizeof path, "%s/%s", here, named);
    if (needed < 0 || needed >= static_cast<int>(sizeof path))
      error(1, ENAMETOOLONG, "Can't use state directory %s", named);
  }
  char why[128];
  if (use_state_dir(path, create, why, sizeof why) != 0) {
    char shown[PATH_MAX * 4];
    escape_text(path, shown, sizeof shown);
    error(1, 0, "Can't use state directory %s: %s", shown, why);
  }
}

const char *state_dir_path() { return state_folder; }

int state_path(const char *name, char *path, int size) {
  int needed = std::snprintf(path, static_cast<size_t>(size), "%s/%s", state_folder, name);
  if (needed < 0 || needed >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int state_write(const char *name, const void *bytes, size_t length, bool replace) {
  char temporary[NAME_MAX + 1];
  int needed = std::snprintf(temporary, sizeof temporary, "%s.new", name);
  if (needed < 0 || needed >= static_cast<int>(sizeof temporary)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Whatever stands at the temporary name (a leftover of a run cut short, or
  // a link or FIFO someone planted) is removed, never followed or opened.
  if (unlinkat(state_descriptor, temporary, 0) != 0 && errno != ENOENT) return -1;
  int descriptor = openat(state_descriptor, temporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor == -1) return -1;
  int result = write_fully(descriptor, bytes, length);
  if (result == 0) result = fsync(descriptor);
  int saved = errno;
  if (close(descriptor) != 0 && result == 0) {
    result = -1;
    saved = errno;
  }
  if (result == 0) {
    result = replace
                 ? renameat(state_descriptor, temporary, state_descriptor, name)
                 : renameat2(state_descriptor, temporary, state_descriptor, name, RENAME_NOREPLACE);
    saved = errno;
  }
  if (result != 0) {
    // A partial copy would pass for the configuration the device had.
    unlinkat(state_descriptor, temporary, 0);
    errno = saved;
    return -1;
  }
  // The name is an entry of the folder: without this, a power cut right
  // after the factory reset could lose the name of a synced file.
  return fsync(state_descriptor);
}

int state_open(const char *name, char *why, int why_size) {
  int descriptor = openat(state_descriptor, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) {
    if (errno == ENOENT) return refuse(why, why_size, "missing");
    // O_NOFOLLOW refuses a symbolic link with ELOOP.
    if (errno == ELOOP) return refuse(why, why_size, "not a regular file");
    return refuse(why, why_size, std::strerror(errno));
  }
  struct stat status;
  int result = -1;
  if (fstat(descriptor, &status) != 0) {
    refuse(why, why_size, std::strerror(errno));
  } else if (!S_ISREG(status.st_mode)) {
    refuse(why, why_size, "not a regular file");
  } else if (status.st_uid != 0 && status.st_uid != geteuid()) {
    std::snprintf(why, static_cast<size_t>(why_size), "wrong owner (user %u)",
                  static_cast<unsigned>(status.st_uid));
  } else {
    return descriptor;
  }
  close(descriptor);
  return result;
}

int state_read(const char *name, void *buffer, size_t size, char *why, int why_size) {
  int descriptor = state_open(name, why, why_size);
  if (descriptor == -1) return -1;
  struct stat status;
  int result = -1;
  if (fstat(descriptor, &status) != 0) {
    refuse(why, why_size, std::strerror(errno));
  } else if (static_cast<uint64_t>(status.st_size) > size) {
    std::snprintf(why, static_cast<size_t>(why_size), "too large: %llu bytes, at most %zu",
                  static_cast<unsigned long long>(status.st_size), size);
  } else {
    size_t got = read_fully(descriptor, static_cast<uint8_t *>(buffer), size);
    if (got < size && errno != 0)
      refuse(why, why_size, std::strerror(errno));
    else
      result = static_cast<int>(got);
  }
  close(descriptor);
  return result;
}

int state_open_lock(const char *name, char *why, int why_size) {
  int descriptor =
      openat(state_descriptor, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
  if (descriptor == -1) {
    if (errno == ELOOP) return refuse(why, why_size, "not a regular file");
    return refuse(why, why_size, std::strerror(errno));
  }
  struct stat status;
  const char *fault = nullptr;
  if (fstat(descriptor, &status) != 0)
    fault = std::strerror(errno);
  else if (!S_ISREG(status.st_mode))
    fault = "not a regular file";
  else if (status.st_mode & (S_IROTH | S_IWOTH))
    // A read lock of anyone who could open it would keep every run out.
    fault = "open to others";
  if (fault) {
    close(descriptor);
    return refuse(why, why_size, fault);
  }
  return descriptor;
}

int state_append(const char *name, const void *bytes, size_t length) {
  int descriptor =
      openat(state_descriptor, name,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (descriptor == -1) return -1;
  // What is appended to must be a file of ours as state_read would take it:
  // never a FIFO, a device or another user's file planted under the name.
  struct stat status;
  int result = fstat(descriptor, &status);
  if (result == 0 &&
      (!S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != geteuid()))) {
    errno = EPERM;
    result = -1;
  }
  // One write(2): with O_APPEND, lines of several processes never mix.
  if (result == 0) {
    ssize_t written = write(descriptor, bytes, length);
    if (written != static_cast<ssize_t>(length)) {
      if (written >= 0) errno = EIO;
      result = -1;
    }
  }
  if (result == 0) result = fsync(descriptor);
  int saved = errno;
  close(descriptor);
  if (result != 0) errno = saved;
  return result;
}

int state_exists(const char *name) {
  struct stat status;
  return fstatat(state_descriptor, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

int state_names(std::vector<std::string> *names) {
  // A descriptor of its own: the listing's position is not the held one's.
  int descriptor = openat(state_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor == -1) return -1;
  DIR *folder = fdopendir(descriptor);
  if (!folder) {
    int saved = errno;
    close(descriptor);
    errno = saved;
    return -1;
  }
  errno = 0;
  while (const dirent *entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names->push_back(entry->d_name);
    errno = 0;
  }
  int saved = errno;
  closedir(folder);
  errno = saved;
  return saved == 0 ? 0 : -1;
}

int state_remove(const char *name) {
  if (unlinkat(state_descriptor, name, 0) != 0 && errno != ENOENT) return -1;
  return fsync(state_descriptor);
}
