// Reading the history file (its lines are upgrade/history.h's) for plcctl
// history. The reader sends nothing and takes no lock: it only reads the
// file, as the state directory's other files are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"
#include "upgrade/history.h"  // HISTORY_FILE

// One line of the history as read (upgrade/history.h's history_entry is one
// as written). The texts are as decoded from the file (any byte but NUL); a
// null in the file is an absent value.
struct history_event {
  std::string time;
  std::string program;  // "plc-upgrade" or "plcctl"
  std::string event;    // "backup", "upgrade" or "restore"
  std::string reason;   // why a backup was made; "" for the other events
  std::string interface;
  uint8_t address[ADDRESS_LENGTH];
  bool has_build_before, has_build_after;
  int64_t build_before, build_after;  // from 0
  bool has_backup;
  std::string backup;  // its full path
  bool has_sha256;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string outcome;
};

// Reads one line (without its newline) as an entry. Every key must be there
// once with a value of its kind: a text for "time", "program", "event",
// "reason", "interface" and "outcome"; an adapter's address as text for
// "address"; an integer from 0, or null, for the builds; a text or null for
// "backup"; 64 lower-case hexadecimal digits or null for "sha256". Keys are
// taken in any order, and a key this reader does not know is passed over
// when its value is a text, a number, true, false or null, so that a later
// writer may add one. Returns 0 with `entry` filled; -1 for
// anything else (`entry` then undefined).
int parse_history_line(const char *line, size_t length, history_event *entry);

// A line of the file that is not an entry: its number, counted from 1.
struct history_damage {
  int line;
};

// Reads the history file of the state directory held (upgrade/state.h) a
// line at a time, opened with state_open, and so only when it is a regular
// file of root's or this user's, however long it has grown. Fills `entries` with its entries in the
// file's order (oldest first), those about `only_address` alone when it is
// not null, and `damaged` with every line that is not an entry (a last line
// cut short among them). Returns 0, also when there is no history (no
// entries then); -1 with the reason in `why` when the file is there but
// cannot be read (state_open's reasons, or the failing read's).
int read_history(const uint8_t *only_address, std::vector<history_event> *entries,
                 std::vector<history_damage> *damaged, char *why, int why_size);

// Whether the history knows the bytes of SHA-256 `sha256` only as the backup
// of adapters other than `address`: 1 with the first such adapter's address
// in `owner`; 0 when it knows them as a backup of `address` too, or not at
// all (or there is no history); -1 with the reason in `why` when the history
// cannot be read (see read_history).
int history_backup_owner(const uint8_t *sha256, const uint8_t *address, uint8_t *owner, char *why,
                         int why_size);
