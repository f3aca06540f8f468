// The state directory's history: one line for every backup written and for
// the end of every upgrade and restore, so that which file holds which
// adapter's configuration, and why it was made, is known long after the run.
// A restore's own backup is the newest file of its adapter, yet holds what
// the adapter had before the restore: only the history tells them apart.
//
// "history.jsonl" in the state directory, JSON Lines: one object per line,
// every key in every line, in this order:
//
//   "time"          UTC, "2026-12-15T04:05:06Z"
//   "program"       "plc-upgrade" or "plcctl"
//   "event"         "backup", "upgrade" or "restore"
//   "reason"        for a backup: "before-upgrade", "before-resume",
//                   "before-restore" or "plcctl-backup"; "" otherwise
//   "interface"     the system's name of the adapter's link, "eth0"
//   "address"       the adapter's, "00:B0:52:00:01:01"
//   "build_before"  its firmware build before, or null when unknown
//   "build_after"   its build after, or null when unknown or unchanged
//   "backup"        the full path of the backup written ("backup"), or of
//                   the file put on the adapter ("upgrade", "restore"); or null
//   "sha256"        that file's SHA-256, 64 lower-case hex digits, or null
//   "outcome"       "saved", "upgraded", "restored", "failed" or "interrupted"
//
// Each line is appended with one write(2) under O_APPEND (state_append), so
// the workers of a parallel run never mix theirs.
//
//   history.cpp   all of it
#pragma once

#include <cstdint>
#include <string>

#include "common/common.h"

constexpr char HISTORY_FILE[] = "history.jsonl";

// A build that is unknown, or that an event left unchanged: null.
constexpr int64_t HISTORY_NO_BUILD = -1;

struct history_entry {
  int64_t time;  // seconds since the epoch
  const char *program;
  const char *event;
  const char *reason;
  const char *interface;
  uint8_t address[ADDRESS_LENGTH];
  int64_t build_before;   // HISTORY_NO_BUILD: null
  int64_t build_after;    // HISTORY_NO_BUILD: null
  const char *backup;     // full path, or null
  const uint8_t *sha256;  // SHA256_LENGTH bytes (upgrade/record.h), or null
  const char *outcome;
};

// `text` as a JSON string, quotes included. Quotes, backslashes, control
// characters and every byte from 0x7F up are written as \u00XX escapes, so
// that bytes from outside always give valid JSON, in ASCII alone.
std::string json_string(const char *text);

// The entry as one line of the history, "\n" included.
std::string history_line(const history_entry &entry);

// An entry about the channel's peer, now, by this program, on the channel's
// interface, with no builds, no backup and the event, reason and outcome
// given.
history_entry history_about(const plc_context *context, const char *event, const char *reason,
                            const char *outcome);

// Appends the entry's line to the history of the state directory held; 0,
// or -1 with errno and nothing written.
int history_append(const history_entry &entry);

// Appends that the state directory's file `backup_name`, holding `length`
// bytes of `pib`, was saved from the channel's peer, at `build`, for
// `reason`; 0, or -1 with errno.
int history_append_backup(const plc_context *context, const char *reason, int64_t build,
                          const char *backup_name, const uint8_t *pib, uint32_t length);

// From now until history_settle, a fault that ends the run appends `entry`
// with its outcome "failed" and the time of the fault: the upgrade or restore
// it describes has begun to change its adapter. The strings are copied.
void history_watch(const history_entry &entry);
// Appends `entry` and ends the watch.
int history_settle(const history_entry &entry);
