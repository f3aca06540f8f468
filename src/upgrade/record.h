// The files a run leaves in the state directory (upgrade/state.h): the
// backup of each adapter's configuration, and the record of an upgrade not
// yet finished, which names its backup for the next run.
//
//   pib_backup.cpp   save_user_pib, state_file_text: backups
//   journal.cpp      journal_*, record_line_fault: records
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a backup's or a record's name in the state directory.
constexpr int JOURNAL_NAME_SIZE = 64;
// A SHA-256 digest, and its text: 64 lower-case hexadecimal digits.
constexpr int SHA256_LENGTH = 32;
constexpr int SHA256_TEXT_SIZE = 2 * SHA256_LENGTH + 1;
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
// The SHA-256 of the `length` bytes at `bytes` into `digest`, and a digest
// as text into `text` (SHA256_TEXT_SIZE bytes); each returns its result.
const uint8_t *backup_sha256(const uint8_t *bytes, size_t length, uint8_t *digest);
const char *sha256_text(const uint8_t *digest, char *text);

// -- Records (journal.cpp) --

// The record of an unfinished upgrade: a file in the state directory named
// after the device's address, "00B052AABBCC.resume", holding the name of its
// backup on one line and the SHA-256 of the backup's bytes (sha256_text) on
// the next. A name alone binds nothing to the adapter: anyone who may rename
// or link files in the folder could put another adapter's configuration
// under it; the digest says which bytes the record was written with.
struct resume_record {
  char backup_name[JOURNAL_NAME_SIZE];
  // The record holds its backup's digest; one written by an earlier version
  // holds only the name, and can prove no backup.
  bool bound;
  uint8_t backup_sha256[SHA256_LENGTH];
};

// journal_write replaces any earlier record of the device with one naming
// `backup_name` and its digest, with state_write; 0, or -1 with errno.
// journal_read_record gives 1 with the record, 0 when the device has none,
// -1 with the reason in `why` when it cannot be read (see state_read) or its
// text cannot name one of this device's backups (parse_record);
// `record->backup_name` then holds the record's own name. journal_read is the
// same for callers that need only the backup's name. journal_remove removes
// the record durably; 0 also when there was none.
int journal_record_name(const uint8_t *address, char *name, int size);
int journal_write(const uint8_t *address, const char *backup_name, const uint8_t *backup_sha256);
int journal_read_record(const uint8_t *address, resume_record *record, char *why, int why_size);
int journal_read(const uint8_t *address, char *backup_name, int size, char *why, int why_size);
int journal_remove(const uint8_t *address);
// 1 when `name` is a plain file name (no folder, not hidden) ending in ".pib".
int backup_name_is_plain(const char *name);
// Why a record's line (its newline removed) cannot name a backup for the
// device at `address`: "not a backup's name", "not this adapter's"; null
// when it can.
const char *record_line_fault(const char *line, const uint8_t *address);
// Reads the `length` bytes of a record's text into `record`: its first line
// as record_line_fault takes it, then nothing (an earlier version's record:
// not bound) or the digest's line. Returns null, or why it cannot serve:
// record_line_fault's reasons, or "not a backup's digest".
const char *parse_record(const char *text, size_t length, const uint8_t *address,
                         resume_record *record);
// Why the `length` bytes read from the backup that `record` names may not be
// resumed from: "it is not the backup this record was written with" when the
// record holds another digest or none; null when they are its backup.
const char *record_backup_fault(const resume_record *record, const uint8_t *bytes, size_t length);
