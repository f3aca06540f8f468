// The state directory: the one folder where every program of ours keeps the
// files that outlive a run (user PIB backups and the records of unfinished
// upgrades). Its files are trusted only because nobody else could have
// written them: the folder is checked once, held open, and every file in it
// is created exclusively and read only when it is a regular file of ours.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The environment variable that names the folder, and the folder otherwise.
constexpr char STATE_DIR_VARIABLE[] = "PLC_UPGRADE_STATE_DIR";
constexpr char DEFAULT_STATE_DIR[] = "/var/lib/plc-upgrade";

// Why a folder with this lstat(2) result may not hold our files for the user
// `user`: "a symbolic link", "not a directory", "owned by another user" (not
// root, not `user`), "writable by others", "writable by its group without the
// sticky bit"; null when it may. An administrators' group may share it when
// the sticky bit keeps each member from renaming or removing another's files.
const char *state_dir_fault(const struct stat *status, uid_t user);

// Checks the folder `path` as state_dir_fault says and that this process can
// write in it, and holds it open for the state_* procedures below, replacing
// any folder held before. The folder is created, mode 0700, when it is
// missing and `create` is set. Returns 0; -1 with the reason in `why`.
int use_state_dir(const char *path, bool create, char *why, int why_size);

// The folder of $PLC_UPGRADE_STATE_DIR (made absolute), or DEFAULT_STATE_DIR
// when that is unset or empty, taken with use_state_dir (only the default is
// created). Ends the run with "Can't use state directory DIR: REASON".
void open_state_dir();

// The absolute name of the folder held; "" before one is.
const char *state_dir_path();

// The full path of `name` in the folder held, into `path`; 0, or -1 with
// ENAMETOOLONG.
int state_path(const char *name, char *path, int size);

// Writes `length` bytes as the file `name` in the folder held: first to
// "NAME.new", created exclusively (O_EXCL, O_NOFOLLOW) with mode 0600 after
// whatever stood there is unlinked, written whole and synced; then renamed to
// `name`, over an earlier file when `replace` is set, else only when `name`
// is free (EEXIST otherwise); then the folder is synced. After a power cut
// `name` is the old file or the new one, whole. Returns 0; -1 with errno, and
// nothing left behind.
int state_write(const char *name, const void *bytes, size_t length, bool replace);

// The one way a file of ours is read: opened without following a symbolic
// link and without waiting on a FIFO, and taken only when it is a regular
// file owned by root or this process's user and at most `size` bytes long.
// Returns the length read into `buffer`; -1 with the reason in `why`:
// "missing", "not a regular file", "wrong owner (user N)", "too large: N
// bytes, at most SIZE", or the failing call's error text.
int state_read(const char *name, void *buffer, size_t size, char *why, int why_size);

// Opens the lock file `name` in the folder held for reading and writing,
// creating it (mode 0660) when missing, without following a symbolic link or
// waiting on a FIFO. Nothing is read from it: who can lock it is who can open
// it, so it is taken only when it is a regular file that users outside its
// owner and group can neither read nor write. Returns the descriptor
// (close-on-exec); -1 with the reason in `why`.
int state_open_lock(const char *name, char *why, int why_size);

// Opens `name` for reading as state_read does, with its checks but no limit
// of size: returns the descriptor, which the caller closes; -1 with the
// reason in `why`.
int state_open(const char *name, char *why, int why_size);

// Appends `length` bytes to the file `name` in the folder held with one
// write(2) under O_APPEND, creating it with mode 0600 (O_NOFOLLOW) when it is
// missing, and syncs it. Only a regular file owned by root or this process's
// user is appended to (EPERM otherwise). Returns 0; -1 with errno.
int state_append(const char *name, const void *bytes, size_t length);

// 1 when `name` exists in the folder held (of any kind), 0 when not.
int state_exists(const char *name);

// The names in the folder held, of every kind, but "." and "..", in no
// particular order, appended to `names`; 0, or -1 with errno.
int state_names(std::vector<std::string> *names);

// Removes `name` from the folder held and syncs the folder; 0 also when it
// was not there; -1 with errno.
int state_remove(const char *name);
