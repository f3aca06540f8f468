// plcctl list's two forms: a table for people and a JSON document for
// programs, built from the entries the walk collected.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/plcctl.h"
#include "console/console.h"
#include "mme/mme.h"
#include "upgrade/sweep.h"

// By the rule plc-upgrade plans with, so that the list says what a run would
// do with each adapter.
static const char *adapter_state(const adapter_entry &entry) {
  // Silent or not: plc-upgrade would finish its upgrade first, or look for
  // it by its address and name it.
  if (entry.resume_pending) return "resume-pending";
  if (!entry.answered) return "no-answer";
  return plan_upgrade(entry.build, false) == PLAN_CURRENT ? "current" : "out-of-date";
}

static const char *adapter_type(const adapter_entry &entry) {
  return device_type_names[entry.device_type < DEVICE_TYPE_COUNT ? entry.device_type : 0];
}

static std::string address_of(const adapter_entry &entry) {
  char text[ADDRESS_TEXT_SIZE];
  hex_text(entry.address, ADDRESS_LENGTH, text, sizeof text);
  return text;
}

// A terminal shows a text from outside as it came, but for the bytes that
// are not printable ASCII: those would move its cursor, change its colours
// or stand for other characters.
static std::string shown(const char *text) {
  char escaped[4 * VERSION_TEXT_SIZE + 1];
  return escape_text(text, escaped, sizeof escaped);
}

std::string adapter_table(const std::vector<adapter_entry> &entries) {
  int width = static_cast<int>(std::strlen("INTERFACE"));
  for (const adapter_entry &entry : entries)
    width = std::max(width, static_cast<int>(shown(entry.interface).size()));
  std::string table;
  char row[1024];
  std::snprintf(row, sizeof row, "%-*s  %-17s  %-7s  %5s  %-14s  %s\n", width, "INTERFACE",
                "ADDRESS", "TYPE", "BUILD", "STATE", "VERSION");
  table += row;
  for (const adapter_entry &entry : entries) {
    char build[16] = "-";
    if (entry.answered || entry.build != 0) std::snprintf(build, sizeof build, "%u", entry.build);
    // An adapter that answered on no interface, listed for its record.
    const std::string interface = entry.interface[0] ? shown(entry.interface) : "-";
    std::snprintf(row, sizeof row, "%-*s  %-17s  %-7s  %5s  %-14s  %s\n", width, interface.c_str(),
                  address_of(entry).c_str(), adapter_type(entry), build, adapter_state(entry),
                  shown(entry.version).c_str());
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
    json += entry.answered && plan_upgrade(entry.build, false) == PLAN_CURRENT ? "true" : "false";
    json += ", \"state\": " + json_string(adapter_state(entry));
    json += ", \"version\": " + json_string(entry.version) + "}";
  }
  json += entries.empty() ? "]}\n" : "\n]}\n";
  return json;
}
