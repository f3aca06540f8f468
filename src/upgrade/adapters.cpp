// Looking at the adapters behind each interface and keeping copies of their
// configuration, without changing them: plcctl's list and backup.
#include "upgrade/adapters.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"
#include "upgrade/history.h"
#include "upgrade/pending_records.h"
#include "upgrade/record.h"
#include "upgrade/sweep.h"

void read_adapter_entry(plc_context *context, const char *interface,
                        std::vector<adapter_entry> *entries) {
  adapter_entry entry = {};
  // The name as it is, not the channel's label: the table escapes it, and
  // the JSON document writes each byte its own way.
  std::snprintf(entry.interface, sizeof entry.interface, "%s", interface);
  std::memcpy(entry.address, context->channel->peer, ADDRESS_LENGTH);
  // The copy fills at most VERSION_TEXT_SIZE bytes, so the last one stays a
  // terminator even for a text that fills the field.
  int version = read_device_version(context, entry.version, VERSION_TEXT_SIZE);
  if (version == 0) entry.device_type = context->device_type;
  int build = query_firmware_build(context, &entry.build);
  entry.answered = version == 0 && build == 0;
  char backup_name[JOURNAL_NAME_SIZE];
  char why[128];
  entry.resume_pending =
      journal_read(entry.address, backup_name, sizeof backup_name, why, sizeof why) != 0;
  entries->push_back(entry);
}

namespace {

// The reader's side: one adapter's entry, whole, into the pipe.
[[noreturn]] void read_in_child(plc_context *context,
                                const std::vector<capture_interface> &interfaces,
                                const adapter_place &adapter, int pipe_end) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct channel *channel = context->channel;
  channel->ifindex = adapter.ifindex;
  std::memcpy(channel->peer, adapter.address, ADDRESS_LENGTH);
  channel_open_station(channel, HOMEPLUG_ETHERTYPE, interfaces, adapter.address);
  std::vector<adapter_entry> entry;
  read_adapter_entry(context, interfaces[static_cast<size_t>(adapter.ifindex) - 1].name.c_str(),
                     &entry);
  channel_close(channel);
  std::fflush(stderr);
  bool whole = write(pipe_end, &entry[0], sizeof entry[0]) == sizeof entry[0];
  _exit(whole ? 0 : 1);
}

// Starts the reader of `adapter`; its pipe's read end, or -1.
int start_reader(plc_context *context, const std::vector<capture_interface> &interfaces,
                 const adapter_place &adapter, pid_t *pid) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  *pid = fork();
  if (*pid == 0) {
    close(ends[0]);
    read_in_child(context, interfaces, adapter, ends[1]);
  }
  close(ends[1]);
  if (*pid < 0) {
    close(ends[0]);
    return -1;
  }
  return ends[0];
}

// What the reader of `adapter` sent; unanswered, with the interface's label
// and the address, when it sent nothing whole.
adapter_entry collect_reader(int descriptor, pid_t pid, const adapter_place &adapter,
                             const std::vector<capture_interface> &interfaces) {
  adapter_entry entry = {};
  ssize_t got = descriptor == -1 ? -1 : read(descriptor, &entry, sizeof entry);
  if (descriptor != -1) close(descriptor);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (got == static_cast<ssize_t>(sizeof entry)) return entry;
  entry = {};
  std::snprintf(entry.interface, sizeof entry.interface, "%s",
                interfaces[static_cast<size_t>(adapter.ifindex) - 1].name.c_str());
  std::memcpy(entry.address, adapter.address, ADDRESS_LENGTH);
  return entry;
}

// An entry for each record of an unfinished upgrade whose adapter did not
// answer discovery on any interface: it may be restarting, unplugged or
// gone, and plc-upgrade would look for it. A folder that cannot be listed
// adds none.
void add_silent_record_entries(const std::vector<adapter_place> &found,
                               std::vector<adapter_entry> *entries) {
  std::vector<adapter_place> records;
  if (journal_list(&records) != 0) return;
  for (const adapter_place &record : pending_records(records, found)) {
    adapter_entry entry = {};
    std::memcpy(entry.address, record.address, ADDRESS_LENGTH);
    entry.resume_pending = true;
    entries->push_back(entry);
  }
}

}  // namespace

void read_adapter_entries(plc_context *context, const std::vector<capture_interface> &interfaces,
                          int only_ifindex, std::vector<adapter_entry> *entries) {
  std::vector<adapter_place> found;
  visit_adapters(context, interfaces, only_ifindex, FIRST_ANSWERED_FIRST, note_adapter_place,
                 &found);
  for (size_t first = 0; first < found.size(); first += MOST_JOBS) {
    size_t end = std::min(found.size(), first + MOST_JOBS);
    std::vector<int> descriptors;
    std::vector<pid_t> pids;
    for (size_t i = first; i < end; ++i) {
      pid_t pid = -1;
      descriptors.push_back(start_reader(context, interfaces, found[i], &pid));
      pids.push_back(pid);
    }
    for (size_t i = first; i < end; ++i)
      entries->push_back(
          collect_reader(descriptors[i - first], pids[i - first], found[i], interfaces));
  }
  if (only_ifindex == 0) add_silent_record_entries(found, entries);
}

int backup_adapter(plc_context *context) {
  static uint8_t pib[PIB_BUFFER_SIZE];
  int length = read_pib(context, pib);
  if (length == PIB_DAMAGED) {
    peer_error(0, 0, context, "Device PIB damaged");
    return -1;
  }
  if (length <= 0) {
    peer_error(0, 0, context, "Can't read User PIB");
    return -1;
  }
  return save_adapter_pib(context, pib, static_cast<uint32_t>(length), "plcctl-backup",
                          HISTORY_NO_BUILD, 0, nullptr);
}

int save_adapter_pib(plc_context *context, const uint8_t *pib, uint32_t length, const char *reason,
                     int64_t build, int fail_status, char *path) {
  char name[JOURNAL_NAME_SIZE];
  char shown[STATE_PATH_SIZE];
  if (!path) path = shown;
  if (save_user_pib(context->channel->peer, pib, length, name, sizeof name) != 0) {
    int saved = errno;
    peer_error(fail_status, saved, context, "Can't save User PIB: %s", state_file_text(name, path));
    return -1;
  }
  // The file is whole; a backup the history does not know of is still
  // refused, so that every backup there is can be told by its history.
  if (history_append_backup(context, reason, build, name, pib, length) != 0) {
    int saved = errno;
    char history[STATE_PATH_SIZE];
    peer_error(fail_status, saved, context, "Can't write %s",
               state_file_text(HISTORY_FILE, history));
    return -1;
  }
  print_peer_line(context, "User PIB saved in %s", state_file_text(name, path));
  return 0;
}
