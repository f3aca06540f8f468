// The records no discovered adapter answered for. A run cut short (a kill, a
// power cut) leaves adapters mid-restart: the next run, started at once,
// finds them silent at discovery. Each is looked for by its own address for
// as long as a restart may take, and one that stays silent is named, with
// its backup and the ways on, so that no run reports success while an
// adapter it could not finish is left on factory settings.
#include "upgrade/pending_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/clock.h"
#include "console/console.h"
#include "console/progress.h"
#include "mme/mme.h"
#include "upgrade/record.h"
#include "upgrade/state.h"

namespace {

constexpr char RECORD_SUFFIX[] = ".resume";
constexpr size_t RECORD_DIGITS = 2 * ADDRESS_LENGTH;

// The address a record's file name stands for, exactly as
// journal_record_name writes it: anything else is not a record.
bool record_address(const std::string &name, uint8_t *address) {
  if (name.size() != RECORD_DIGITS + std::strlen(RECORD_SUFFIX)) return false;
  if (name.compare(RECORD_DIGITS, std::string::npos, RECORD_SUFFIX) != 0) return false;
  for (size_t i = 0; i < RECORD_DIGITS; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return parse_hardware_address(name.substr(0, RECORD_DIGITS).c_str(), address) == 0;
}

bool same_address(const adapter_place &a, const adapter_place &b) {
  return std::memcmp(a.address, b.address, ADDRESS_LENGTH) == 0;
}

// Whether the peer answers one DEVICE_VERSION.REQ now. A refusal answers too:
// the adapter is there, and its check will say what it refused.
bool peer_answers(plc_context *context) {
  char version[VERSION_TEXT_SIZE];
  if (read_device_version(context, version, sizeof version) == 0) return true;
  return match_source(context->frame, context->channel->peer) == 0 &&
         match_confirm(context->frame, MME_VERSION, DEVICE_VERSION_CNF) == 0;
}

}  // namespace

int journal_list(std::vector<adapter_place> *records) {
  std::vector<std::string> names;
  if (state_names(&names) != 0) return -1;
  std::vector<adapter_place> found;
  for (const std::string &name : names) {
    adapter_place place = {0, {}};
    if (record_address(name, place.address)) found.push_back(place);
  }
  std::sort(found.begin(), found.end(), [](const adapter_place &a, const adapter_place &b) {
    return std::memcmp(a.address, b.address, ADDRESS_LENGTH) < 0;
  });
  records->insert(records->end(), found.begin(), found.end());
  return 0;
}

std::vector<adapter_place> pending_records(const std::vector<adapter_place> &records,
                                           const std::vector<adapter_place> &discovered) {
  std::vector<adapter_place> pending;
  for (const adapter_place &record : records) {
    bool met = std::any_of(discovered.begin(), discovered.end(), [&](const adapter_place &adapter) {
      return same_address(record, adapter);
    });
    if (met) continue;
    adapter_place place = record;
    place.ifindex = 0;
    pending.push_back(place);
  }
  return pending;
}

int find_pending_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                          const std::vector<int> &chosen, std::vector<adapter_place> *pending,
                          bool (*stop)()) {
  if (pending->empty()) return 0;
  std::vector<uint8_t> stations;
  for (const adapter_place &adapter : *pending)
    stations.insert(stations.end(), adapter.address, adapter.address + ADDRESS_LENGTH);
  struct channel *run_channel = context->channel;
  // One capture per interface, all open at once, so that each round asks
  // every interface in turn; each hears only the adapters looked for.
  std::vector<struct channel> channels;
  for (int ifindex : chosen) {
    struct channel opened = *run_channel;
    opened.ifindex = ifindex;
    opened.name = nullptr;
    opened.handle = nullptr;
    if (channel_open_stations(&opened, HOMEPLUG_ETHERTYPE, interfaces, stations.data(),
                              static_cast<int>(pending->size())) == 0)
      channels.push_back(opened);
    else
      std::free(opened.name);
  }

  // As long as a restart wait may last: no adapter is given up on sooner
  // than one the run restarted itself, and however many are silent, the
  // search lasts no longer than one such wait.
  const uint64_t limit_ms =
      static_cast<uint64_t>(context->retry_count) *
      (context->poll_interval_ms + static_cast<uint32_t>(run_channel->timeout_ms));
  time_value start;
  time_value present;
  read_clock(&start);
  int answered = 0;
  int silent = static_cast<int>(pending->size());
  // With no interface to ask, no round can find anything.
  for (uint32_t round = 0; round < context->retry_count && silent > 0 && !channels.empty();
       ++round) {
    if (round > 0) {
      if (stop && stop()) break;
      sleep_ms(context->poll_interval_ms);
      read_clock(&present);
      if (elapsed_ms(start, present) >= limit_ms) break;
    }
    for (struct channel &link : channels) {
      context->channel = &link;
      for (adapter_place &adapter : *pending) {
        if (adapter.ifindex != 0) continue;
        std::memcpy(link.peer, adapter.address, ADDRESS_LENGTH);
        read_clock(&present);
        progress_wait(context, elapsed_ms(start, present));
        if (!peer_answers(context)) continue;
        adapter.ifindex = link.ifindex;
        ++answered;
        --silent;
      }
    }
  }
  context->channel = run_channel;
  for (struct channel &link : channels) {
    channel_close(&link);
    std::free(link.name);
  }
  progress_erase();
  return answered;
}

int look_for_pending_adapters(plc_context *context,
                              const std::vector<capture_interface> &interfaces,
                              const std::vector<int> &chosen,
                              const std::vector<adapter_place> &discovered,
                              std::vector<adapter_place> *pending, bool (*stop)()) {
  pending->clear();
  std::vector<adapter_place> records;
  if (journal_list(&records) != 0) {
    int saved = errno;
    char folder[4 * STATE_PATH_SIZE];
    escape_text(state_dir_path(), folder, sizeof folder);
    error(0, saved, "Can't list state directory %s", folder);
    return -1;
  }
  *pending = pending_records(records, discovered);
  find_pending_adapters(context, interfaces, chosen, pending, stop);
  return 0;
}

bool name_unfinished_record(const uint8_t *address) {
  char shown[ADDRESS_TEXT_SIZE];
  hex_text(address, ADDRESS_LENGTH, shown, sizeof shown);
  char record_name[JOURNAL_NAME_SIZE];
  char record[STATE_PATH_SIZE];
  journal_record_name(address, record_name, sizeof record_name);
  state_file_text(record_name, record);
  char backup_name[JOURNAL_NAME_SIZE];
  char why[128] = "";
  int read = journal_read(address, backup_name, sizeof backup_name, why, sizeof why);
  // Gone since it was listed: nothing is left unfinished.
  if (read == 0) return false;
  if (read < 0) {
    error(0, 0,
          "%s did not answer; its upgrade is unfinished, but its record %s can't be used: %s; "
          "remove %s if it is gone for good",
          shown, record, why, record);
    return true;
  }
  char backup[STATE_PATH_SIZE];
  state_file_text(backup_name, backup);
  error(0, 0,
        "%s did not answer; its upgrade is unfinished and its configuration is in %s: run "
        "%s again once it is powered, or plcctl restore %s, or remove %s if it is gone for good",
        shown, backup, program_name, backup, record);
  return true;
}

void name_silent_adapters(const std::vector<adapter_place> &pending, run_tally *tally) {
  for (const adapter_place &adapter : pending) {
    if (adapter.ifindex == 0 && name_unfinished_record(adapter.address)) tally->unfinished++;
  }
}
