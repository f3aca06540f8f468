// The files a run leaves in the state directory (upgrade/state.h): the
// backup of each adapter's configuration, and the record of an upgrade not
// yet finished, which names its backup for the next run.
//
//   pib_backup.cpp   save_user_pib, state_file_text: backups
//   journal.cpp      journal_*, record_line_fault: records
#pragma once

#include <cstdint>

// Room for a backup's or a record's name in the state directory.
constexpr int JOURNAL_NAME_SIZE = 64;
// Room for the full path of a file in the state directory, escaped for a line.
constexpr int STATE_PATH_SIZE = 4096 + JOURNAL_NAME_SIZE;

// -- Backups (pib_backup.cpp) --

// Writes the first `length` bytes of `pib` to a new file in the state
// directory named after `address` and the UTC time, for instance
// "00B052AABBCC-20261214T101500Z.pib", with "-1", "-2", ... before ".pib"
// when that name is taken, with state_write (never over another file).
// Returns 0 with the file's name in `name`; -1 with errno set otherwise,
// `name` then holding the name last tried (or "" if none), and no partial
// file left behind.
int save_user_pib(const uint8_t *address, const uint8_t *pib, uint32_t length, char *name,
                  int name_size);
// The full path of the state directory's file `name`, escaped for a line,
// into `path` (STATE_PATH_SIZE bytes); returns `path`.
const char *state_file_text(const char *name, char *path);

// -- Records (journal.cpp) --

// The record of an unfinished upgrade: a file in the state directory named
// after the device's address, "00B052AABBCC.resume", holding the name of its
// backup on one line. journal_write replaces any earlier record with
// state_write; 0, or -1 with errno. journal_read gives 1 with the backup's
// name, 0 when the device has no record, -1 with the reason in `why` when
// the record cannot be read (see state_read) or names anything but one of
// this device's backups (record_line_fault); `backup_name` then holds the
// record's own name. journal_remove removes it durably; 0 also when there
// was none.
int journal_record_name(const uint8_t *address, char *name, int size);
int journal_write(const uint8_t *address, const char *backup_name);
int journal_read(const uint8_t *address, char *backup_name, int size, char *why, int why_size);
int journal_remove(const uint8_t *address);
// 1 when `name` is a plain file name (no folder, not hidden) ending in ".pib".
int backup_name_is_plain(const char *name);
// Why a record's line (its newline removed) cannot name a backup for the
// device at `address`: "not a backup's name", "not this adapter's"; null
// when it can.
const char *record_line_fault(const char *line, const uint8_t *address);
