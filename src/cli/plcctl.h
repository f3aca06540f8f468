// plcctl's front end: its words, its list's two forms, and its entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/adapters.h"
#include "upgrade/history.h"  // json_string
#include "upgrade/history_list.h"

// plcctl: the commands and their words.
enum plcctl_command {
  PLCCTL_LIST,
  PLCCTL_BACKUP,
  PLCCTL_RESTORE,
  PLCCTL_HISTORY,
  PLCCTL_PIB_DIGEST,
  PLCCTL_HELP,
  PLCCTL_VERSION
};

struct plcctl_request {
  plcctl_command command;
  const char *interface;           // -i's operand, or none for every interface
  bool json;                       // list --json, history --json
  std::vector<uint8_t> addresses;  // 6 bytes each: backup's adapters, restore's target,
                                   // history's one adapter
  const char *file;                // restore's FILE, pib-digest's FILE
};

// Reads plcctl's words after the program name:
//   [-i interface] list [--json] | backup [ADDRESS...] | restore FILE [ADDRESS]
//   | history [--json] [ADDRESS] | pib-digest FILE
// with -i also accepted after the command (history, which reads only a file,
// refuses it), and -?, --help, -!, --version before it. Restore's target is
// ADDRESS, else the 12 hexadecimal digits that start FILE's own name, else
// none (`addresses` empty): the run refuses that once it has read the file,
// so that a missing file is told as such first.
// Returns 0 with `request` filled; -1 with a one-line reason in `why`.
// Touches no file and no interface.
int parse_plcctl_arguments(int argc, char *const *argv, plcctl_request *request, char *why,
                           int why_size);

// The list's two forms (plcctl_list.cpp).

// What plcctl list prints: a header row and one row per adapter, or one JSON
// document.
std::string adapter_table(const std::vector<adapter_entry> &entries);
std::string adapter_json(const std::vector<adapter_entry> &entries);

// The history's two forms (plcctl_history.cpp): a header row and one row per
// entry, every text from the file escaped for the terminal; or one JSON
// document, an array of objects with the file's keys in the file's order.
std::string history_table(const std::vector<history_event> &entries);
std::string history_json(const std::vector<history_event> &entries);

// plcctl's whole run, from the argument vector to the exit status.
int plcctl_main(int argc, char **argv);
