// plcctl history's two forms: a table for people and a JSON document for
// programs (a fleet's automation collects it), built from the history file's
// entries.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/plcctl.h"
#include "console/console.h"

namespace {

// The file's texts came from devices, interface names and paths: on a
// terminal none of them may move the cursor or pass for another line.
std::string escaped(const std::string &text) {
  std::vector<char> buffer(4 * text.size() + 1);
  return escape_text(text.c_str(), buffer.data(), buffer.size());
}

std::string address_text(const history_event &entry) {
  char text[ADDRESS_TEXT_SIZE];
  hex_text(entry.address, ADDRESS_LENGTH, text, sizeof text);
  return text;
}

std::string build_text(bool known, int64_t build) { return known ? std::to_string(build) : "-"; }

// "4100 -> 4235"; "-" for a side that is unknown or unchanged.
std::string builds_text(const history_event &entry) {
  if (!entry.has_build_before && !entry.has_build_after) return "-";
  return build_text(entry.has_build_before, entry.build_before) + " -> " +
         build_text(entry.has_build_after, entry.build_after);
}

// "backup/before-upgrade", or the event alone when it has no reason.
std::string event_text(const history_event &entry) {
  return escaped(entry.reason.empty() ? entry.event : entry.event + "/" + entry.reason);
}

enum history_column { TIME, INTERFACE, ADDRESS, BUILD, EVENT, OUTCOME, BACKUP, COLUMNS };

void add_row(const std::vector<std::string> &cells, const size_t *widths, std::string *table) {
  std::string row;
  for (int c = 0; c < COLUMNS; ++c) {
    row += cells[c];
    if (c + 1 < COLUMNS) row += std::string(widths[c] - cells[c].size() + 2, ' ');
  }
  *table += row + "\n";
}

std::string json_or_null(bool present, const std::string &text) {
  return present ? json_string(text.c_str()) : "null";
}

}  // namespace

std::string history_table(const std::vector<history_event> &entries) {
  std::vector<std::vector<std::string>> rows = {
      {"TIME", "INTERFACE", "ADDRESS", "BUILD", "EVENT", "OUTCOME", "BACKUP"}};
  for (const history_event &entry : entries)
    rows.push_back({escaped(entry.time), escaped(entry.interface), address_text(entry),
                    builds_text(entry), event_text(entry), escaped(entry.outcome),
                    entry.has_backup ? escaped(entry.backup) : "-"});
  size_t widths[COLUMNS] = {};
  for (const auto &cells : rows)
    for (int c = 0; c < COLUMNS; ++c) widths[c] = std::max(widths[c], cells[c].size());
  std::string table;
  for (const auto &cells : rows) add_row(cells, widths, &table);
  return table;
}

std::string history_json(const std::vector<history_event> &entries) {
  std::string json = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const history_event &entry = entries[i];
    json += i ? ",\n  " : "\n  ";
    json += "{\"time\": " + json_string(entry.time.c_str());
    json += ", \"program\": " + json_string(entry.program.c_str());
    json += ", \"event\": " + json_string(entry.event.c_str());
    json += ", \"reason\": " + json_string(entry.reason.c_str());
    json += ", \"interface\": " + json_string(entry.interface.c_str());
    json += ", \"address\": " + json_string(address_text(entry).c_str());
    json += ", \"build_before\": ";
    json += entry.has_build_before ? std::to_string(entry.build_before) : "null";
    json += ", \"build_after\": ";
    json += entry.has_build_after ? std::to_string(entry.build_after) : "null";
    json += ", \"backup\": " + json_or_null(entry.has_backup, entry.backup);
    json += ", \"sha256\": " + json_or_null(entry.has_sha256, entry.sha256);
    json += ", \"outcome\": " + json_string(entry.outcome.c_str()) + "}";
  }
  json += entries.empty() ? "]\n" : "\n]\n";
  return json;
}
