// plcctl: look at the adapters, back their configuration up, put one back.
// The words of its command line, the list's table and JSON, and the run.
#include "cli/plcctl.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "cli/cli.h"
#include "console/progress.h"
#include "mme/mme.h"
#include "upgrade/state.h"

static const char *const plcctl_vector[] = {
    "i:",
    "list [--json] | backup [ADDRESS...] | restore FILE [ADDRESS]",
    "Wexor PLC Control Utility",
    "i s\tonly the interface called s (eth0), not every one",
    nullptr,
};

static int refuse(char *why, int why_size, const char *format, const char *word) {
  std::snprintf(why, static_cast<size_t>(why_size), format, word);
  return -1;
}

static const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Backup files are named after the adapter: "00B052AABBCC-<time>.pib".
static int address_from_file_name(const char *path, uint8_t *address) {
  char digits[13] = {};
  std::strncpy(digits, base_name(path), 12);
  return parse_hardware_address(digits, address);
}

static int take_address(const char *word, plcctl_request *request, char *why, int why_size) {
  uint8_t address[ADDRESS_LENGTH];
  if (parse_hardware_address(word, address) != 0)
    return refuse(why, why_size, "not an adapter address: %s", word);
  request->addresses.insert(request->addresses.end(), address, address + ADDRESS_LENGTH);
  return 0;
}

int parse_plcctl_arguments(int argc, char *const *argv, plcctl_request *request, char *why,
                           int why_size) {
  *request = {};
  bool have_command = false;
  bool options_done = false;
  std::vector<const char *> operands;
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (!options_done && word[0] == '-' && word[1] != '\0') {
      if (std::strcmp(word, "--") == 0) {
        options_done = true;
      } else if (std::strncmp(word, "-i", 2) == 0) {
        const char *name = word[2] ? word + 2 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!name || !*name) return refuse(why, why_size, "%s needs an interface name", "-i");
        request->interface = name;
      } else if (!have_command && (!std::strcmp(word, "-?") || !std::strcmp(word, "--help"))) {
        request->command = PLCCTL_HELP;
        return 0;
      } else if (!have_command && (!std::strcmp(word, "-!") || !std::strcmp(word, "--version"))) {
        request->command = PLCCTL_VERSION;
        return 0;
      } else if (have_command && request->command == PLCCTL_LIST &&
                 std::strcmp(word, "--json") == 0) {
        request->json = true;
      } else {
        return refuse(why, why_size, "unknown option: %s", word);
      }
      continue;
    }
    if (have_command) {
      operands.push_back(word);
      continue;
    }
    have_command = true;
    if (std::strcmp(word, "list") == 0)
      request->command = PLCCTL_LIST;
    else if (std::strcmp(word, "backup") == 0)
      request->command = PLCCTL_BACKUP;
    else if (std::strcmp(word, "restore") == 0)
      request->command = PLCCTL_RESTORE;
    else
      return refuse(why, why_size, "unknown command: %s", word);
  }
  if (!have_command) return refuse(why, why_size, "%s", "no command: list, backup or restore");

  switch (request->command) {
    case PLCCTL_LIST:
      if (!operands.empty()) return refuse(why, why_size, "list: unexpected word: %s", operands[0]);
      break;
    case PLCCTL_BACKUP:
      for (const char *word : operands)
        if (take_address(word, request, why, why_size) != 0) return -1;
      break;
    case PLCCTL_RESTORE:
      if (operands.empty()) return refuse(why, why_size, "%s", "restore: no FILE given");
      if (operands.size() > 2)
        return refuse(why, why_size, "restore: unexpected word: %s", operands[2]);
      request->file = operands[0];
      if (operands.size() == 2) return take_address(operands[1], request, why, why_size);
      request->addresses.resize(ADDRESS_LENGTH);
      if (address_from_file_name(request->file, request->addresses.data()) != 0)
        return refuse(why, why_size,
                      "%s: the name does not start with an adapter's address; give ADDRESS",
                      request->file);
      break;
    default:
      break;
  }
  return 0;
}

std::string json_string(const char *text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string quoted = "\"";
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

static const char *adapter_state(const adapter_entry &entry) {
  if (!entry.answered) return "no-answer";
  // plc-upgrade in this directory would finish this one's upgrade first.
  if (entry.resume_pending) return "resume-pending";
  return entry.build >= CURRENT_FIRMWARE_BUILD ? "current" : "out-of-date";
}

static const char *adapter_type(const adapter_entry &entry) {
  return device_type_names[entry.device_type < DEVICE_TYPE_COUNT ? entry.device_type : 0];
}

static std::string address_of(const adapter_entry &entry) {
  char text[ADDRESS_TEXT_SIZE];
  hex_text(entry.address, ADDRESS_LENGTH, text, sizeof text);
  return text;
}

std::string adapter_table(const std::vector<adapter_entry> &entries) {
  int width = static_cast<int>(std::strlen("INTERFACE"));
  for (const adapter_entry &entry : entries)
    if (static_cast<int>(std::strlen(entry.interface)) > width)
      width = static_cast<int>(std::strlen(entry.interface));
  std::string table;
  char row[1024];
  std::snprintf(row, sizeof row, "%-*s  %-17s  %-7s  %5s  %-14s  %s\n", width, "INTERFACE",
                "ADDRESS", "TYPE", "BUILD", "STATE", "VERSION");
  table += row;
  for (const adapter_entry &entry : entries) {
    // A terminal shows the version text as it came, but for bytes that would
    // move its cursor or change its colours.
    char version[4 * VERSION_TEXT_SIZE + 1];
    escape_text(entry.version, version, sizeof version);
    char build[16] = "-";
    if (entry.answered || entry.build != 0) std::snprintf(build, sizeof build, "%u", entry.build);
    std::snprintf(row, sizeof row, "%-*s  %-17s  %-7s  %5s  %-14s  %s\n", width, entry.interface,
                  address_of(entry).c_str(), adapter_type(entry), build, adapter_state(entry),
                  version);
    table += row;
  }
  return table;
}

std::string adapter_json(const std::vector<adapter_entry> &entries) {
  std::string json = "{\"devices\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const adapter_entry &entry = entries[i];
    json += i ? ",\n  " : "\n  ";
    json += "{\"interface\": " + json_string(entry.interface);
    json += ", \"address\": " + json_string(address_of(entry).c_str());
    json += ", \"type\": " + json_string(adapter_type(entry));
    json += ", \"build\": " + std::to_string(entry.build);
    json += ", \"current\": ";
    json += entry.answered && entry.build >= CURRENT_FIRMWARE_BUILD ? "true" : "false";
    json += ", \"state\": " + json_string(adapter_state(entry));
    json += ", \"version\": " + json_string(entry.version) + "}";
  }
  json += entries.empty() ? "]}\n" : "\n]}\n";
  return json;
}

// Labelled with the system's names, which -i takes too.
static channel plcctl_channel;

static int collect_entry(plc_context *context, void *entries) {
  read_adapter_entry(context, static_cast<std::vector<adapter_entry> *>(entries));
  return 0;
}

static int run_list(plc_context *context, const std::vector<capture_interface> &interfaces,
                    int only_ifindex, bool json) {
  std::vector<adapter_entry> entries;
  visit_adapters(context, interfaces, only_ifindex, collect_entry, &entries);
  // Printed only once the walk is over: a fault that ends the run on the way
  // leaves nothing half-written on the output stream.
  std::string text = json ? adapter_json(entries) : adapter_table(entries);
  progress_erase();
  std::fputs(text.c_str(), stdout);
  return entries.empty() ? 3 : 0;
}

struct backup_walk {
  const std::vector<uint8_t> *named;  // every adapter when empty
  std::vector<bool> found;
  int saved;
  int failed;
};

// The position of `address` in a list of 6-byte addresses, or -1.
static int address_index(const std::vector<uint8_t> &list, const uint8_t *address) {
  for (size_t i = 0; i + ADDRESS_LENGTH <= list.size(); i += ADDRESS_LENGTH)
    if (std::memcmp(list.data() + i, address, ADDRESS_LENGTH) == 0)
      return static_cast<int>(i / ADDRESS_LENGTH);
  return -1;
}

static int backup_visit(plc_context *context, void *data) {
  auto *walk = static_cast<backup_walk *>(data);
  if (!walk->named->empty()) {
    int index = address_index(*walk->named, context->channel->peer);
    if (index < 0) return 0;
    walk->found[static_cast<size_t>(index)] = true;
  }
  if (backup_adapter(context) == 0)
    walk->saved++;
  else
    walk->failed++;
  return 0;
}

static int run_backup(plc_context *context, const std::vector<capture_interface> &interfaces,
                      int only_ifindex, const std::vector<uint8_t> &named) {
  backup_walk walk = {&named, std::vector<bool>(named.size() / ADDRESS_LENGTH, false), 0, 0};
  visit_adapters(context, interfaces, only_ifindex, backup_visit, &walk);
  for (size_t i = 0; i < walk.found.size(); ++i) {
    if (walk.found[i]) continue;
    char text[ADDRESS_TEXT_SIZE];
    hex_text(named.data() + i * ADDRESS_LENGTH, ADDRESS_LENGTH, text, sizeof text);
    error(0, 0, "%s: not found", text);
    walk.failed++;
  }
  if (walk.failed != 0) return 1;
  if (walk.saved == 0) {
    error(0, 0, "No adapter answered");
    return 3;
  }
  return 0;
}

struct restore_walk {
  const uint8_t *target;
  uint8_t *pib;
  uint32_t length;
  const char *file;
};

static int restore_visit(plc_context *context, void *data) {
  auto *walk = static_cast<restore_walk *>(data);
  if (std::memcmp(context->channel->peer, walk->target, ADDRESS_LENGTH) != 0) return 0;
  restore_adapter(context, walk->pib, walk->length, walk->file);
  return 1;
}

static int run_restore(plc_context *context, const std::vector<capture_interface> &interfaces,
                       int only_ifindex, const plcctl_request &request) {
  static uint8_t pib[PIB_BUFFER_SIZE];
  char why[160];
  int length = load_pib_file(request.file, pib, why, sizeof why);
  if (length < 0) {
    char file[4 * PATH_MAX];
    error(1, 0, "%s: %s", escape_text(request.file, file, sizeof file), why);
  }
  restore_walk walk = {request.addresses.data(), pib, static_cast<uint32_t>(length), request.file};
  if (visit_adapters(context, interfaces, only_ifindex, restore_visit, &walk) == 1) return 0;
  char text[ADDRESS_TEXT_SIZE];
  hex_text(walk.target, ADDRESS_LENGTH, text, sizeof text);
  error(1, 0, "%s: not found", text);
  return 1;
}

static void print_plcctl_help() {
  print_help(plcctl_vector);
  std::printf(" commands:\n\n");
  std::printf(" list [--json]\tevery adapter: interface, address, type, build, state, version\n");
  std::printf(" backup [ADDRESS...]\tsave the PIB of each adapter named, or of every one\n");
  std::printf(
      " restore FILE [ADDRESS]\tput a saved PIB back on ADDRESS, or on the adapter"
      " FILE is named after\n\n");
  std::printf(" Backups and records of unfinished upgrades live in $%s, or else in %s.\n",
              STATE_DIR_VARIABLE, DEFAULT_STATE_DIR);
  std::printf(
      " Every command waits for no other plc-upgrade or plcctl: one at a time in a network"
      " namespace.\n\n");
}

int plcctl_main(int argc, char **argv) {
  program_name = "plcctl";
  plcctl_request request;
  char why[160];
  if (parse_plcctl_arguments(argc, argv, &request, why, sizeof why) != 0)
    error(1, 0, "%s (see plcctl --help)", why);
  if (request.command == PLCCTL_HELP) {
    print_plcctl_help();
    return 0;
  }
  if (request.command == PLCCTL_VERSION) {
    print_version();
    return 0;
  }
  // One scan of the capture sources for the whole run, as plc-upgrade does;
  // a list that cannot be had is as good as an empty one.
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  int only_ifindex = 0;
  if (request.interface) {
    only_ifindex = capture_interface_index(interfaces, request.interface);
    if (only_ifindex < 0) error(1, 0, "%s: no such Ethernet interface", request.interface);
  }

  // Every command sends frames: beside a run that is changing an adapter, a
  // list or a backup would read that adapter half-way, and its frames would
  // reach the other run. A restore and an upgrade at once would each write the
  // other's device; and Ctrl-C, kill or a closed terminal never cut a restore
  // in half.
  guard_run();
  open_state_dir();

  plcctl_channel.timeout_ms = CHANNEL_TIMEOUT_MS;
  plcctl_channel.flags = CHANNEL_SYSTEM_NAME;
  plc_context context = run_context(&plcctl_channel);
  context.frame = static_cast<uint8_t *>(checked_alloc(FRAME_BUFFER_SIZE));
  progress_enable(isatty(STDERR_FILENO));
  int status = 1;
  switch (request.command) {
    case PLCCTL_LIST:
      status = run_list(&context, interfaces, only_ifindex, request.json);
      break;
    case PLCCTL_BACKUP:
      status = run_backup(&context, interfaces, only_ifindex, request.addresses);
      break;
    case PLCCTL_RESTORE:
      status = run_restore(&context, interfaces, only_ifindex, request);
      break;
    default:
      break;
  }
  progress_erase();
  std::free(context.frame);
  return status;
}
