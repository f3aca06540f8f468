// The history's writer, and the one question a run asks of it: whose backup
// a file is.
#include "upgrade/history.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "channel/clock.h"
#include "console/console.h"
#include "upgrade/record.h"
#include "upgrade/state.h"

std::string json_string(const char *text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  // Read as unsigned: where char is signed, a byte from 0x80 up would be negative, pass for a
  // control character and index `digits` below its start.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p < 0x20 || *p >= 0x7F || *p == '"' || *p == '\\') {
      quoted += "\\u00";
      quoted += digits[*p >> 4];
      quoted += digits[*p & 0x0F];
    } else {
      quoted += static_cast<char>(*p);
    }
  }
  return quoted + "\"";
}

// Only -1 becomes null. Another negative build would be written as a number, which the reader
// refuses, making the whole line count as damaged.
static std::string json_build(int64_t build) {
  return build == HISTORY_NO_BUILD ? "null" : std::to_string(build);
}

// A missing backup or digest still gets its key, with null, because parse_history_line refuses a
// line that lacks one.
std::string history_line(const history_entry &entry) {
  char time_text[32] = "";
  time_t seconds = static_cast<time_t>(entry.time);
  struct tm utc;
  // A time that cannot be converted leaves the text "", so the line is still valid JSON.
  if (gmtime_r(&seconds, &utc)) strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  char address[ADDRESS_TEXT_SIZE];
  hex_text(entry.address, ADDRESS_LENGTH, address, sizeof address);
  char digest[SHA256_TEXT_SIZE];
  std::string line = "{\"time\":" + json_string(time_text);
  line += ",\"program\":" + json_string(entry.program);
  line += ",\"event\":" + json_string(entry.event);
  line += ",\"reason\":" + json_string(entry.reason);
  line += ",\"interface\":" + json_string(entry.interface);
  line += ",\"address\":" + json_string(address);
  line += ",\"build_before\":" + json_build(entry.build_before);
  line += ",\"build_after\":" + json_build(entry.build_after);
  line += ",\"backup\":" + (entry.backup ? json_string(entry.backup) : "null");
  line += ",\"sha256\":" + (entry.sha256 ? json_string(sha256_text(entry.sha256, digest)) : "null");
  line += ",\"outcome\":" + json_string(entry.outcome);
  return line + "}\n";
}

// The entry borrows its texts: `interface` still belongs to the channel, so the entry must not
// outlive it.
history_entry history_about(const plc_context *context, const char *event, const char *reason,
                            const char *outcome) {
  history_entry entry = {};
  time_value now = {};
  // When the clock cannot be read the time stays 0, which is written as 1970-01-01T00:00:00Z.
  if (time_of_day(&now) == 0) entry.time = now.seconds;
  entry.program = program_name;
  entry.event = event;
  entry.reason = reason;
  entry.interface = context->channel->interface;
  std::memcpy(entry.address, context->channel->peer, ADDRESS_LENGTH);
  entry.build_before = HISTORY_NO_BUILD;
  entry.build_after = HISTORY_NO_BUILD;
  entry.outcome = outcome;
  return entry;
}

int history_append(const history_entry &entry) {
  std::string line = history_line(entry);
  return state_append(HISTORY_FILE, line.data(), line.size());
}

int history_append_backup(const plc_context *context, const char *reason, int64_t build,
                          const char *backup_name, const uint8_t *pib, uint32_t length) {
  char path[STATE_PATH_SIZE];
  if (state_path(backup_name, path, sizeof path) != 0) return -1;
  uint8_t digest[SHA256_LENGTH];
  history_entry entry = history_about(context, "backup", reason, "saved");
  entry.build_before = build;
  // Pointing at this function's own buffers is enough, since history_append turns the entry into
  // text before returning.
  entry.backup = path;
  // The digest is taken from the bytes in memory; history_backup_owner later finds a file's
  // adapter by it.
  entry.sha256 = backup_sha256(pib, length, digest);
  return history_append(entry);
}

namespace {

// The entry a fault appends while an upgrade or a restore changes its
// adapter, with copies of what it points to: one adapter at a time per
// process, as the fault note is.
struct watched_entry {
  // Its `interface`, `backup` and `sha256` point into the arrays below; `event` and `reason` stay
  // the caller's pointers and must last as long as the watch.
  history_entry entry;
  char interface[INTERFACE_NAME_SIZE];
  char backup[STATE_PATH_SIZE];
  uint8_t sha256[SHA256_LENGTH];
} watched;

void append_failure() {
  history_entry entry = watched.entry;
  time_value now = {};
  if (time_of_day(&now) == 0) entry.time = now.seconds;
  entry.outcome = "failed";
  // The run is ending on a fault already written: a history that cannot be
  // written now is said in one line more, and changes nothing else.
  if (history_append(entry) != 0) {
    char path[STATE_PATH_SIZE];
    error(0, errno, "Can't write %s", state_file_text(HISTORY_FILE, path));
  }
}

}  // namespace

void history_watch(const history_entry &entry) {
  // Copies every pointer as it is; those to the caller's buffers are then redirected, and a null
  // backup or digest stays null.
  watched.entry = entry;
  std::snprintf(watched.interface, sizeof watched.interface, "%s", entry.interface);
  watched.entry.interface = watched.interface;
  if (entry.backup) {
    std::snprintf(watched.backup, sizeof watched.backup, "%s", entry.backup);
    watched.entry.backup = watched.backup;
  }
  if (entry.sha256) {
    std::memcpy(watched.sha256, entry.sha256, SHA256_LENGTH);
    watched.entry.sha256 = watched.sha256;
  }
  // Set last, so that a fault never finds the entry half filled.
  set_fault_hook(append_failure);
}

int history_settle(const history_entry &entry) {
  // Cleared before the append, so that a fault from here on cannot add a "failed" line beside the
  // real outcome.
  set_fault_hook(nullptr);
  return history_append(entry);
}
