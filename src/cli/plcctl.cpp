// plcctl: look at the adapters, back their configuration up, put one back.
// The words of its command line, its commands and the run.
#include "cli/plcctl.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "cli/cli.h"
#include "console/progress.h"
#include "pib/pib.h"
#include "upgrade/record.h"
#include "upgrade/run_guard.h"
#include "upgrade/state.h"
#include "upgrade/sweep.h"

static const char PLCCTL_PURPOSE[] = "Wexor PLC Control Utility";
static const char PLCCTL_OPTIONS[] = "i:";
static const char INTERFACE_OPTION_ROW[] = "i s\tonly the interface called s (eth0), not every one";

static int refuse(char *why, int why_size, const char *format, const char *word) {
  std::snprintf(why, static_cast<size_t>(why_size), format, word);
  return -1;
}

// Backup files are named after the adapter: "00B052AABBCC-<time>.pib". A
// backslash is an ordinary byte in a file's name here.
static int address_from_file_name(const char *path, uint8_t *address) {
  char digits[13] = {};
  std::strncpy(digits, base_name(path, "/"), 12);
  return parse_hardware_address(digits, address);
}

static int take_address(const char *word, plcctl_request *request, char *why, int why_size) {
  uint8_t address[ADDRESS_LENGTH];
  if (parse_hardware_address(word, address) != 0)
    return refuse(why, why_size, "not an adapter address: %s", word);
  request->addresses.insert(request->addresses.end(), address, address + ADDRESS_LENGTH);
  return 0;
}

// Labelled with the system's names, which -i takes too.
static channel plcctl_channel;

static int run_list(plc_context *context, const std::vector<capture_interface> &interfaces,
                    int only_ifindex, bool json) {
  std::vector<adapter_entry> entries;
  read_adapter_entries(context, interfaces, only_ifindex, &entries);
  // Printed only once the walk is over: a fault that ends the run on the way
  // leaves nothing half-written on the output stream.
  std::string text = json ? adapter_json(entries) : adapter_table(entries);
  progress_erase();
  std::fputs(text.c_str(), stdout);
  if (!entries.empty()) return 0;
  // An empty table or document alone looks like a list that failed.
  std::fflush(stdout);
  error(0, 0, "No adapter answered");
  return 3;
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
  visit_adapters(context, interfaces, only_ifindex, FIRST_ANSWERED_FIRST, backup_visit, &walk);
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

// Loads the PIB saved in `path` into the PIB_BUFFER_SIZE-byte `pib`
// (load_pib_file) and returns its length; a file that holds no such PIB
// ends the run with its name and the reason.
static int load_saved_pib(const char *path, uint8_t *pib) {
  char why[160];
  int length = load_pib_file(path, pib, why, sizeof why);
  if (length < 0) {
    char file[4 * PATH_MAX];
    error(1, 0, "%s: %s", escape_text(path, file, sizeof file), why);
  }
  return length;
}

static int run_restore(plc_context *context, const std::vector<capture_interface> &interfaces,
                       int only_ifindex, const plcctl_request &request) {
  static uint8_t pib[PIB_BUFFER_SIZE];
  int length = load_saved_pib(request.file, pib);
  if (request.addresses.empty()) {
    char file[4 * PATH_MAX];
    error(1, 0,
          "%s: the name does not start with an adapter's address; give ADDRESS (see plcctl --help)",
          escape_text(request.file, file, sizeof file));
  }
  restore_walk walk = {request.addresses.data(), pib, static_cast<uint32_t>(length), request.file};
  if (visit_adapters(context, interfaces, only_ifindex, FIRST_ANSWERED_FIRST, restore_visit,
                     &walk) == 1)
    return 0;
  char text[ADDRESS_TEXT_SIZE];
  hex_text(walk.target, ADDRESS_LENGTH, text, sizeof text);
  error(1, 0, "%s: not found", text);
  return 1;
}

static int list_operands(const std::vector<const char *> &operands, plcctl_request *, char *why,
                         int why_size) {
  if (!operands.empty()) return refuse(why, why_size, "list: unexpected word: %s", operands[0]);
  return 0;
}

static int backup_operands(const std::vector<const char *> &operands, plcctl_request *request,
                           char *why, int why_size) {
  for (const char *word : operands)
    if (take_address(word, request, why, why_size) != 0) return -1;
  return 0;
}

static int restore_operands(const std::vector<const char *> &operands, plcctl_request *request,
                            char *why, int why_size) {
  if (operands.empty()) return refuse(why, why_size, "%s", "restore: no FILE given");
  if (operands.size() > 2)
    return refuse(why, why_size, "restore: unexpected word: %s", operands[2]);
  request->file = operands[0];
  if (operands.size() == 2) return take_address(operands[1], request, why, why_size);
  // A name that gives no address leaves none: the run reads the file first,
  // so that a file that is not there is told as such before its name.
  request->addresses.resize(ADDRESS_LENGTH);
  if (address_from_file_name(request->file, request->addresses.data()) != 0)
    request->addresses.clear();
  return 0;
}

static int pib_digest_operands(const std::vector<const char *> &operands, plcctl_request *request,
                               char *why, int why_size) {
  // A file names no link.
  if (request->interface) return refuse(why, why_size, "%s", "pib-digest: -i does not apply");
  if (operands.empty()) return refuse(why, why_size, "%s", "pib-digest: no FILE given");
  if (operands.size() > 1)
    return refuse(why, why_size, "pib-digest: unexpected word: %s", operands[1]);
  request->file = operands[0];
  return 0;
}

// The digest that names the variant of a saved PIB, as a build for real
// products takes it (PLC_PIB_DIGEST_<n>): from a file alone, so it needs no
// adapter, no privilege and no lock.
static int run_pib_digest(const plcctl_request &request) {
  static uint8_t pib[PIB_BUFFER_SIZE];
  load_saved_pib(request.file, pib);
  uint8_t digest[PIB_DIGEST_SIZE];
  pib_region_digest(pib, digest);
  for (uint8_t byte : digest) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}

static int history_operands(const std::vector<const char *> &operands, plcctl_request *request,
                            char *why, int why_size) {
  // The history names each adapter's link as it was then; -i is about the
  // links there are now.
  if (request->interface) return refuse(why, why_size, "%s", "history: -i does not apply");
  if (operands.size() > 1)
    return refuse(why, why_size, "history: unexpected word: %s", operands[1]);
  if (operands.size() == 1) return take_address(operands[0], request, why, why_size);
  return 0;
}

// Reads the history file only: no frame, no lock, so that it answers while a
// run is at work, and a fleet's automation can collect it at any time.
static int run_history(const plcctl_request &request) {
  open_state_dir();
  std::vector<history_event> entries;
  std::vector<history_damage> damaged;
  char why[160];
  if (read_history(request.addresses.empty() ? nullptr : request.addresses.data(), &entries,
                   &damaged, why, sizeof why) != 0) {
    char path[STATE_PATH_SIZE];
    error(1, 0, "Can't read %s: %s", state_file_text(HISTORY_FILE, path), why);
  }
  for (const history_damage &damage : damaged)
    error(0, 0, "%s line %d: not a history entry", HISTORY_FILE, damage.line);
  std::string text = request.json ? history_json(entries) : history_table(entries);
  std::fputs(text.c_str(), stdout);
  return 0;
}

static int list_command(plc_context *context, const std::vector<capture_interface> &interfaces,
                        int only_ifindex, const plcctl_request &request) {
  return run_list(context, interfaces, only_ifindex, request.json);
}

static int backup_command(plc_context *context, const std::vector<capture_interface> &interfaces,
                          int only_ifindex, const plcctl_request &request) {
  return run_backup(context, interfaces, only_ifindex, request.addresses);
}

// One command of plcctl: the word that names it, its operands as the help
// shows them, what it does, how its operands are read into the request (0, or
// -1 with the reason in `why`) and how it runs (the exit status): `run` for a
// command that talks to adapters, under the run lock; `run_on_files` for one
// that only reads files (the state directory's, or one it is given), which
// sends nothing and takes no lock.
struct plcctl_command_row {
  plcctl_command command;
  const char *word;
  const char *synopsis;
  const char *purpose;
  int (*read_operands)(const std::vector<const char *> &operands, plcctl_request *request,
                       char *why, int why_size);
  int (*run)(plc_context *context, const std::vector<capture_interface> &interfaces,
             int only_ifindex, const plcctl_request &request);
  int (*run_on_files)(const plcctl_request &request);
};

// The commands in the order the help lists them.
static const plcctl_command_row plcctl_commands[] = {
    {PLCCTL_LIST, "list", "list [--json]",
     "every adapter: interface, address, type, build, state, version", list_operands, list_command,
     nullptr},
    {PLCCTL_BACKUP, "backup", "backup [ADDRESS...]",
     "save the PIB of each adapter named, or of every one", backup_operands, backup_command,
     nullptr},
    {PLCCTL_RESTORE, "restore", "restore FILE [ADDRESS]",
     "put a saved PIB back on ADDRESS, or on the adapter FILE is named after", restore_operands,
     run_restore, nullptr},
    {PLCCTL_HISTORY, "history", "history [--json] [ADDRESS]",
     "every backup, upgrade and restore noted here, oldest first, or ADDRESS's", history_operands,
     nullptr, run_history},
    {PLCCTL_PIB_DIGEST, "pib-digest", "pib-digest FILE",
     "the digest that names the variant of a saved PIB, for a build for real products",
     pib_digest_operands, nullptr, run_pib_digest},
};

static const plcctl_command_row *command_row(plcctl_command command) {
  for (const plcctl_command_row &row : plcctl_commands)
    if (row.command == command) return &row;
  return nullptr;
}

static const plcctl_command_row *command_named(const char *word) {
  for (const plcctl_command_row &row : plcctl_commands)
    if (std::strcmp(row.word, word) == 0) return &row;
  return nullptr;
}

// "list, backup or restore": the words of every command.
static std::string command_words() {
  std::string words;
  const size_t count = sizeof plcctl_commands / sizeof plcctl_commands[0];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) words += i + 1 == count ? " or " : ", ";
    words += plcctl_commands[i].word;
  }
  return words;
}

int parse_plcctl_arguments(int argc, char *const *argv, plcctl_request *request, char *why,
                           int why_size) {
  *request = {};
  const plcctl_command_row *row = nullptr;
  bool options_done = false;
  std::vector<const char *> operands;
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (!options_done && word[0] == '-' && word[1] != '\0') {
      builtin_word builtin = row ? NOT_BUILTIN : builtin_word_of(word, false);
      if (std::strcmp(word, "--") == 0) {
        options_done = true;
      } else if (std::strncmp(word, "-i", 2) == 0) {
        const char *name = word[2] ? word + 2 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!name || !*name) return refuse(why, why_size, "%s needs an interface name", "-i");
        request->interface = name;
      } else if (builtin == HELP_WORD) {
        request->command = PLCCTL_HELP;
        return 0;
      } else if (builtin == VERSION_WORD) {
        request->command = PLCCTL_VERSION;
        return 0;
      } else if (row && (row->command == PLCCTL_LIST || row->command == PLCCTL_HISTORY) &&
                 std::strcmp(word, "--json") == 0) {
        request->json = true;
      } else {
        return refuse(why, why_size, "unknown option: %s", word);
      }
      continue;
    }
    if (row) {
      operands.push_back(word);
      continue;
    }
    row = command_named(word);
    if (!row) return refuse(why, why_size, "unknown command: %s", word);
    request->command = row->command;
  }
  if (!row) return refuse(why, why_size, "no command: %s", command_words().c_str());
  return row->read_operands(operands, request, why, why_size);
}

static void print_plcctl_help() {
  std::string synopsis;
  for (const plcctl_command_row &row : plcctl_commands)
    synopsis += (synopsis.empty() ? "" : " | ") + std::string(row.synopsis);
  const char *const vector[] = {PLCCTL_OPTIONS, synopsis.c_str(), PLCCTL_PURPOSE,
                                INTERFACE_OPTION_ROW, nullptr};
  print_help(vector);
  std::printf(" commands:\n\n");
  for (const plcctl_command_row &row : plcctl_commands)
    std::printf(" %s\t%s\n", row.synopsis, row.purpose);
  std::printf("\n");
  std::printf(" Backups and records of unfinished upgrades live in $%s, or else in %s.\n",
              STATE_DIR_VARIABLE, DEFAULT_STATE_DIR);
  std::printf(
      " Every command that sends frames waits for no other plc-upgrade or plcctl: one at a time in"
      " a network namespace.\n\n");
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
  const plcctl_command_row *row = command_row(request.command);
  if (row && row->run_on_files) return row->run_on_files(request);
  // One scan of the capture sources for the whole run, as plc-upgrade does;
  // a list that cannot be had is as good as an empty one.
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  int only_ifindex = 0;
  if (request.interface) {
    only_ifindex = capture_interface_index(interfaces, request.interface);
    char name[4 * INTERFACE_NAME_SIZE];
    if (only_ifindex < 0)
      error(1, 0, "%s: no such Ethernet interface",
            escape_text(request.interface, name, sizeof name));
  }

  // Every command from here on sends frames: beside a run that is changing an adapter, a
  // list or a backup would read that adapter half-way, and its frames would
  // reach the other run. A restore and an upgrade at once would each write the
  // other's device; and Ctrl-C, kill or a closed terminal never cut a restore
  // in half. The lock is in the state directory, which is opened first.
  require_raw_frames();
  open_state_dir();
  run_lock_outcome lock = guard_run();
  if (!lock.ignored.empty()) error(0, 0, "%s", lock.ignored.c_str());
  if (lock.status != 0) error(lock.status, 0, "%s", lock.line.c_str());

  plcctl_channel.timeout_ms = CHANNEL_TIMEOUT_MS;
  plcctl_channel.flags = CHANNEL_SYSTEM_NAME;
  plc_context context = run_context(&plcctl_channel, nullptr);
  context.frame = static_cast<uint8_t *>(checked_alloc(FRAME_BUFFER_SIZE));
  progress_enable(isatty(STDERR_FILENO));
  int status = row ? row->run(&context, interfaces, only_ifindex, request) : 1;
  progress_erase();
  std::free(context.frame);
  return status;
}
