// Reading the device file and writing the report, through nlohmann-json with
// its exceptions turned off: every field is type-checked before it is read.
#include "sim/device_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/common.h"
#include "sim/sim_layout.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// This and the next two values apply when the device file leaves the field out.
constexpr uint32_t DEFAULT_NEW_BUILD = 4235;
constexpr uint32_t DEFAULT_RESTART_MS = 300;
constexpr size_t DEFAULT_FIRMWARE_SIZE = 64 * 1024;

// The names a device file may use for "kind". parse_fault() refuses a name that isn't listed, so a
// new sim_fault_kind can't be reached from a file until it has a row here.
const struct {
  const char *name;
  sim_fault_kind kind;
} FAULT_KINDS[] = {
    {"refuse", sim_fault_kind::refuse},
    {"drop_confirm", sim_fault_kind::drop_confirm},
    {"unrelated_before", sim_fault_kind::unrelated_before},
    {"broadcast_before", sim_fault_kind::broadcast_before},
    {"bad_length_echo", sim_fault_kind::bad_length_echo},
    {"bad_offset_echo", sim_fault_kind::bad_offset_echo},
    {"bad_checksum", sim_fault_kind::bad_checksum},
    {"long_confirm", sim_fault_kind::long_confirm},
    {"cut_confirm", sim_fault_kind::cut_confirm},
    {"runt_before", sim_fault_kind::runt_before},
    {"impostor_before", sim_fault_kind::impostor_before},
    {"no_effect", sim_fault_kind::no_effect},
};

// The most stations one device may answer for.
constexpr uint64_t MOST_STATIONS = 4096;
// The shortest frame a link sends: an Ethernet header.
constexpr uint32_t SHORTEST_FRAME = 14;
// Caps the "length" of a fault, which is what lets parse_fault() narrow it to 32 bits without
// loss.
constexpr uint64_t LONGEST_FRAME = 65535;
// A runt has to stay below this, which gives the range 14 to 59.
constexpr uint32_t SHORTEST_FULL_FRAME = 60;

// Field readers: each returns 0, or -1 after putting "<where>: <what>" in `error`.
struct fields {
  // A reference, as is `error`: both must outlive this object, which is made on the stack of the
  // function that parses the object.
  const json &object;
  std::string where;
  std::string &error;

  // Returns -1 so that a caller can report and leave in one statement.
  int fail(const std::string &what) {
    error = where + ": " + what;
    return -1;
  }

  // Called before any field is read. The readers take a missing key as "keep the default", so
  // without this check a misspelt key would be ignored without a word.
  int check_known(std::initializer_list<const char *> names) {
    std::set<std::string> known(names.begin(), names.end());
    for (const auto &item : object.items()) {
      if (!known.count(item.key())) return fail("unknown field \"" + item.key() + "\"");
    }
    return 0;
  }

  // An unsigned number, or a text such as "0x44"; absent leaves `value` as it is.
  int number(const char *key, uint64_t max, uint64_t &value) {
    // A missing key counts as success, so callers put the default in `value` first and test for a
    // required field themselves.
    auto found = object.find(key);
    if (found == object.end()) return 0;
    uint64_t read;
    // The library stores a non-negative integer as unsigned. Negative numbers and fractions fail
    // this test and end in the last branch.
    if (found->is_number_unsigned()) {
      read = found->get<uint64_t>();
    } else if (found->is_string()) {
      const std::string text = found->get<std::string>();
      char *end = nullptr;
      // strtoull() sets errno on overflow but never clears it, so a value left from an earlier
      // call would make a good number look bad.
      errno = 0;
      // Base 0 goes by the prefix: "0x44" is 68, "10" is 10, and "010" is octal, so 8.
      read = std::strtoull(text.c_str(), &end, 0);
      // An empty text needs its own test, as strtoull() then stops at the terminator just as after
      // a full read. So does the minus sign: strtoull() accepts "-1" and returns 2^64 - 1.
      if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
        return fail(std::string("\"") + key + "\" is not a number");
      }
    } else {
      return fail(std::string("\"") + key + "\" is not an unsigned number");
    }
    // Checked before the assignment, so a refused number leaves `value` untouched.
    if (read > max) return fail(std::string("\"") + key + "\" is above " + std::to_string(max));
    value = read;
    return 0;
  }

  // Takes the limit from the type: for an unsigned T, -1 converts to its largest value, such as
  // 255 for uint8_t. `wide` starts with the current value, so a missing key brings the same value
  // back.
  template <typename T>
  int number(const char *key, T &value) {
    uint64_t wide = value;
    if (number(key, static_cast<uint64_t>(static_cast<T>(-1)), wide) != 0) return -1;
    value = static_cast<T>(wide);
    return 0;
  }

  int text(const char *key, std::string &value) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (!found->is_string()) return fail(std::string("\"") + key + "\" is not a text");
    value = found->get<std::string>();
    return 0;
  }

  // Takes only JSON's true and false; 0, 1 or "true" are refused.
  int flag(const char *key, bool &value) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (!found->is_boolean()) return fail(std::string("\"") + key + "\" is not true or false");
    value = found->get<bool>();
    return 0;
  }

  // `bytes` keeps what the caller put there when the key is missing or its text is empty, which is
  // how the built-in images stay in place.
  int file(const char *key, const std::string &folder, std::vector<uint8_t> &bytes) {
    std::string name;
    if (text(key, name) != 0) return -1;
    if (name.empty()) return 0;
    // A relative name is looked up from the device file's folder: "a.pib" in folder "lab" becomes
    // "lab/a.pib". An absolute name is used as it is.
    std::string path = name[0] == '/' || folder.empty() ? name : folder + "/" + name;
    std::string why;
    // `why` already names the path, so the message reads like "device 1: lab/a.pib: No such file
    // or directory".
    if (read_whole_file(path, bytes, why) != 0) return fail(why);
    return 0;
  }
};

// Reads names and numbers first, then checks the pairs that depend on the kind. "nth" and "status"
// keep the values the caller gave `fault` when they are missing.
int parse_fault(const json &object, const std::string &where, sim_fault &fault,
                std::string &error) {
  if (!object.is_object()) {
    error = where + ": not an object";
    return -1;
  }
  fields f{object, where, error};
  if (f.check_known({"kind", "request", "nth", "status", "length"}) != 0) return -1;
  std::string kind, request;
  if (f.text("kind", kind) != 0 || f.text("request", request) != 0) return -1;
  bool found = false;
  for (const auto &known : FAULT_KINDS) {
    if (kind == known.name) {
      fault.kind = known.kind;
      found = true;
    }
  }
  // Also reached when "kind" is missing, as the empty name is not in the table. The field is
  // therefore required.
  if (!found) return f.fail("unknown fault kind \"" + kind + "\"");
  // Accepts a request with or without its ".REQ" ending. The size test keeps the subtraction from
  // wrapping and leaves a bare ".REQ" whole, to be refused as unknown.
  if (request.size() > 4 && request.compare(request.size() - 4, 4, ".REQ") == 0) {
    request.resize(request.size() - 4);
  }
  // 0 is the lookup's answer for a name it doesn't know, so it can't stand for a request.
  fault.request = sim_request_by_name(request);
  if (fault.request == 0) return f.fail("unknown request \"" + request + "\"");
  uint64_t length = 0;
  if (f.number("nth", fault.nth) != 0 || f.number("status", fault.status) != 0 ||
      f.number("length", LONGEST_FRAME, length) != 0) {
    return -1;
  }
  fault.length = static_cast<uint32_t>(length);
  if (fault.kind == sim_fault_kind::refuse && fault.status == 0) {
    return f.fail("a refusal needs a status other than 0");
  }
  // A link cannot send less than an Ethernet header.
  if (fault.kind == sim_fault_kind::runt_before &&
      (fault.length < SHORTEST_FRAME || fault.length >= SHORTEST_FULL_FRAME)) {
    return f.fail("a runt needs a \"length\" from 14 to 59");
  }
  // Only the lower end is checked here; the upper one is the LONGEST_FRAME limit applied when the
  // number was read.
  if (fault.kind == sim_fault_kind::cut_confirm && fault.length < SHORTEST_FRAME) {
    return f.fail("a cut confirm needs a \"length\" of 14 or more");
  }
  // A missing length is 0 at this point, so this test also makes the field required.
  if (fault.kind == sim_fault_kind::long_confirm && fault.length == 0) {
    return f.fail("a long confirm needs a \"length\"");
  }
  return 0;
}

int parse_flood(const json &object, const std::string &where, sim_flood_plan &plan,
                std::string &error) {
  if (!object.is_object()) {
    error = where + ": not an object";
    return -1;
  }
  fields f{object, where, error};
  if (f.check_known({"every_ms", "during", "burst_ms", "pause_ms"}) != 0) return -1;
  if (f.number("every_ms", plan.every_ms) != 0 || f.number("burst_ms", plan.burst_ms) != 0 ||
      f.number("pause_ms", plan.pause_ms) != 0) {
    return -1;
  }
  // An interval of 0 means that the device has no flood, which is how write_report() reads it, so
  // a flood object can't ask for it.
  if (plan.every_ms == 0) return f.fail("\"every_ms\" must be 1 or more");
  auto during = object.find("during");
  // Without the list, the phases already set in `plan` stay as they are.
  if (during == object.end()) return 0;
  if (!during->is_array()) return f.fail("\"during\" is not a list");
  // A list replaces the defaults instead of adding to them: ["silent"] turns the other two phases
  // off, and an empty list turns off all three.
  plan.in_normal = plan.in_silent = plan.in_boot_loader = false;
  for (const json &phase : *during) {
    // An entry that isn't a text becomes an empty name and so ends in the same error as an unknown
    // one.
    std::string name = phase.is_string() ? phase.get<std::string>() : "";
    if (name == "normal") {
      plan.in_normal = true;
    } else if (name == "silent") {
      plan.in_silent = true;
    } else if (name == "boot_loader") {
      plan.in_boot_loader = true;
    } else {
      return f.fail("\"during\" takes \"normal\", \"silent\" and \"boot_loader\"");
    }
  }
  return 0;
}

// The order matters: defaults go in before the readers run, the version texts need the builds that
// were read, and the built-in images must be in place before files replace them. On failure
// `device` may be half filled, and the caller drops it.
int parse_device(const json &object, const std::string &where, const std::string &folder,
                 sim_device &device, std::string &error) {
  if (!object.is_object()) {
    error = where + ": not an object";
    return -1;
  }
  fields f{object, where, error};
  if (f.check_known({"address",
                     "build",
                     "new_build",
                     "version",
                     "new_version",
                     "device_type",
                     "chip_id",
                     "pib_variant",
                     "user_pib",
                     "factory_pib",
                     "firmware",
                     "restart_ms",
                     "boot_loader_ms",
                     "reply_delay_ms",
                     "never_silent",
                     "never_return",
                     "answer_discovery_twice",
                     "pib_length_field",
                     "faults",
                     "stations",
                     "flood"}) != 0) {
    return -1;
  }
  std::string address;
  if (f.text("address", address) != 0) return -1;
  // A missing address is refused here too, because an empty text has the wrong length.
  if (parse_address(address, device.address) != 0) {
    return f.fail("\"address\" must be six hex pairs joined by ':'");
  }
  // Tested by hand, since number() treats a missing key as success and would leave the device with
  // a build nobody chose.
  if (!object.contains("build")) return f.fail("\"build\" is missing");
  device.new_build = DEFAULT_NEW_BUILD;
  device.restart_ms = DEFAULT_RESTART_MS;
  uint64_t variant = 1;
  // Marks the field as not given. The reader's limit of 65535 keeps a file from producing this
  // value, and 0 stays usable as a real length.
  uint64_t pib_length_field = UINT64_MAX;
  uint64_t stations = 1;
  // The chain stops at the first reader that fails, so `error` holds the first fault and later
  // fields stay unread.
  if (f.number("build", device.build) != 0 || f.number("new_build", device.new_build) != 0 ||
      f.number("device_type", device.device_type) != 0 ||
      f.number("chip_id", device.chip_id) != 0 || f.number("pib_variant", 2, variant) != 0 ||
      f.number("restart_ms", device.restart_ms) != 0 ||
      f.number("boot_loader_ms", device.boot_loader_ms) != 0 ||
      f.number("reply_delay_ms", device.reply_delay_ms) != 0 ||
      f.number("pib_length_field", 65535, pib_length_field) != 0 ||
      f.number("stations", MOST_STATIONS, stations) != 0 ||
      f.text("version", device.version_text) != 0 ||
      f.text("new_version", device.new_version_text) != 0 ||
      f.flag("never_silent", device.never_silent) != 0 ||
      f.flag("never_return", device.never_return) != 0 ||
      f.flag("answer_discovery_twice", device.answer_discovery_twice) != 0) {
    return -1;
  }
  if (pib_length_field != UINT64_MAX)
    device.pib_length_field = static_cast<int32_t>(pib_length_field);
  // With no stations, answers_at() would find no address for the device, and the overlap test in
  // parse_device_file() would mean nothing.
  if (stations == 0) return f.fail("\"stations\" must be 1 or more");
  device.stations = static_cast<uint32_t>(stations);
  auto flood = object.find("flood");
  // The longer prefix leads to the nested object: "device 2 flood: ...".
  if (flood != object.end() && parse_flood(*flood, where + " flood", device.flood, error) != 0)
    return -1;
  // Made from the builds only when "version" is absent: build 1000 and the default new build give
  // "MAC-SIM-1000" and "MAC-SIM-4235". With a "version" but no "new_version", the new text is left
  // as it was.
  if (device.version_text.empty()) {
    device.version_text = "MAC-SIM-" + std::to_string(device.build);
    if (device.new_version_text.empty()) {
      device.new_version_text = "MAC-SIM-" + std::to_string(device.new_build);
    }
  }
  // The built-in images go in first; file() then replaces just those the device file names.
  device.user_pib = sim_reference_pib(static_cast<int>(variant));
  device.factory_pib = sim_factory_pib(static_cast<int>(variant));
  device.firmware = sim_sample_nvm(DEFAULT_FIRMWARE_SIZE, 2);
  if (f.file("user_pib", folder, device.user_pib) != 0 ||
      f.file("factory_pib", folder, device.factory_pib) != 0 ||
      f.file("firmware", folder, device.firmware) != 0) {
    return -1;
  }
  auto faults = object.find("faults");
  if (faults != object.end()) {
    if (!faults->is_array()) return f.fail("\"faults\" is not a list");
    for (size_t i = 0; i < faults->size(); ++i) {
      // A fresh one for each entry, so that no field carries over from the fault before.
      sim_fault fault{};
      // Counted from 1 in messages, as devices are: "device 1 fault 2".
      if (parse_fault((*faults)[i], where + " fault " + std::to_string(i + 1), fault, error) != 0) {
        return -1;
      }
      device.faults.push_back(fault);
    }
  }
  return 0;
}

// Whether `address` is one of the device's stations.
bool answers_at(const sim_device &device, const std::array<uint8_t, 6> &address) {
  // Works out each station's address in turn, so one call may take up to MOST_STATIONS steps.
  for (uint32_t index = 0; index < device.stations; ++index) {
    if (sim_station_address(device, index) == address) return true;
  }
  return false;
}

std::string file_stem(const std::string &path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot counts only in the last part of the path: "out/report.json" gives "out/report", while
  // "out.d/report" is returned whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return path.substr(0, dot);
  }
  return path;
}

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sha256_text(const std::vector<uint8_t> &bytes) {
  std::array<uint8_t, 32> digest = sim_sha256(bytes.data(), bytes.size());
  return sim_hex(digest.data(), digest.size());
}

// Keys appear in the order they are set here, because ordered_json keeps insertion order.
ordered_json request_entry(const sim_request &request) {
  ordered_json entry;
  entry["request"] = sim_mmtype_name(request.mmtype);
  entry["mmtype"] = request.mmtype;
  // A negative value means that the request had no such field. 0 is a real module, offset or
  // length and is written.
  if (request.module >= 0) entry["module"] = request.module;
  if (request.offset >= 0) entry["offset"] = request.offset;
  if (request.length >= 0) entry["length"] = request.length;
  if (request.action >= 0) entry["action"] = request.action;
  entry["outcome"] = request.outcome;
  if (request.status != 0) entry["status"] = request.status;
  return entry;
}

}  // namespace

// `bytes` is replaced only after the whole file was read, so after a failure the caller still has
// its old content.
int read_whole_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<uint8_t> read;
  uint8_t block[65536];
  size_t count;
  // fread() returns 0 both at the end of the file and on an error; ferror() below tells them
  // apart.
  while ((count = std::fread(block, 1, sizeof block, file)) > 0) {
    read.insert(read.end(), block, block + count);
  }
  int failed = std::ferror(file);
  // Saved before fclose(), which may change errno.
  int saved = errno;
  std::fclose(file);
  if (failed) {
    error = path + ": " + std::strerror(saved);
    return -1;
  }
  bytes = std::move(read);
  return 0;
}

int write_whole_file(const std::string &path, const std::vector<uint8_t> &bytes,
                     std::string &error) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return -1;
  }
  // An empty file is written by opening it: fwrite must not see a null pointer.
  bool complete = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int saved = errno;
  // The file is closed even after a failed write. An error from closing, such as buffered bytes
  // that no longer fit on the disk, is reported only if the write itself went well, so the first
  // error is the one that gets named.
  if (std::fclose(file) != 0 && complete) {
    complete = false;
    saved = errno;
  }
  if (!complete) {
    error = path + ": " + std::strerror(saved);
    return -1;
  }
  return 0;
}

std::string address_text(const std::array<uint8_t, 6> &address) {
  // Six hex pairs and five colons make 17 characters, and the size also counts the closing NUL.
  char text[ADDRESS_TEXT_SIZE];
  hex_text(address.data(), ADDRESS_LENGTH, text, sizeof text);
  return text;
}

int parse_address(const std::string &text, std::array<uint8_t, 6> &address) {
  // Only the joined form: the device file's addresses are written as the
  // report and the tool's lines show them.
  if (text.size() != ADDRESS_TEXT_SIZE - 1) return -1;
  return parse_hardware_address(text.c_str(), address.data());
}

// Builds the list in `read` and hands it over at the end, so `devices` is unchanged when any part
// of the file is refused.
int parse_device_file(const std::string &text, const std::string &folder,
                      std::vector<sim_device> &devices, std::string &error) {
  // The last argument turns exceptions off: bad text yields a discarded value, which the next line
  // tests.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "not valid JSON";
    return -1;
  }
  // contains() has to come before the lookup, because operator[] on a non-const object adds a
  // missing key with a null value.
  if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array()) {
    error = "expected an object with a \"devices\" list";
    return -1;
  }
  fields top{document, "device file", error};
  if (top.check_known({"devices"}) != 0) return -1;
  std::vector<sim_device> read;
  for (size_t i = 0; i < document["devices"].size(); ++i) {
    sim_device device;
    std::string where = "device " + std::to_string(i + 1);
    if (parse_device(document["devices"][i], where, folder, device, error) != 0) return -1;
    for (const sim_device &other : read) {
      // Asked both ways: the new device's address may lie among the stations of an earlier one, or
      // an earlier address among the new one's. With one test alone, the result would depend on
      // which device the file lists first.
      if (answers_at(other, device.address) || answers_at(device, other.address)) {
        error =
            where + ": address " + address_text(device.address) +
            (other.address == device.address ? " is taken" : ": its stations overlap another's");
        return -1;
      }
    }
    read.push_back(std::move(device));
  }
  devices = std::move(read);
  return 0;
}

int load_device_file(const std::string &path, std::vector<sim_device> &devices,
                     std::string &error) {
  std::vector<uint8_t> bytes;
  if (read_whole_file(path, bytes, error) != 0) return -1;
  // Names inside the file are relative to this folder: "lab/two.json" gives "lab", and "two.json"
  // gives ".".
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string text(bytes.begin(), bytes.end());
  if (parse_device_file(text, folder, devices, error) != 0) {
    // The parser sees only text, so the path is added here. Errors from read_whole_file() carry it
    // already.
    error = path + ": " + error;
    return -1;
  }
  return 0;
}

// Writes each device's two PIB files as it goes and the report itself last. After a failure the
// files written so far remain, but this call has not written a report that points to them.
int write_report(const std::string &path, const std::vector<sim_device> &devices,
                 const std::vector<uint32_t> &builds_before, std::string &error) {
  ordered_json report;
  report["devices"] = ordered_json::array();
  const std::string stem = file_stem(path);
  for (size_t i = 0; i < devices.size(); ++i) {
    const sim_device &device = devices[i];
    std::string address = address_text(device.address);
    std::string compact = sim_hex(device.address.data(), device.address.size());
    ordered_json entry;
    entry["address"] = address;
    // `builds_before` is matched by position. A device beyond its end shows its present build as
    // the earlier one too.
    entry["build_before"] = i < builds_before.size() ? builds_before[i] : device.build;
    entry["build"] = device.build;
    entry["version"] = device.version_text;
    entry["restarts"] = device.restart_count;
    entry["firmware_length"] = device.firmware.size();
    entry["firmware_sha256"] = sha256_text(device.firmware);
    const struct {
      const char *name;
      const std::vector<uint8_t> &pib;
    } pibs[] = {{"user_pib", device.user_pib}, {"factory_pib", device.factory_pib}};
    // The files go beside the report: for "out/report.json" the name is "out/report.", the address
    // as sim_hex() writes it, then ".user.pib" or ".factory.pib". The address keeps devices from
    // overwriting each other's files.
    for (const auto &pib : pibs) {
      std::string file =
          stem + "." + compact + "." + (pib.name[0] == 'u' ? "user" : "factory") + ".pib";
      if (write_whole_file(file, pib.pib, error) != 0) return -1;
      // Only the name without its folder, so the report and its PIB files can be moved together.
      entry[pib.name] = base_name(file);
      entry[std::string(pib.name) + "_sha256"] = sha256_text(pib.pib);
    }
    // Null says that no key was given; the entry is there either way.
    if (device.key_given.empty()) {
      entry["key"] = nullptr;
    } else {
      entry["key"] = sim_hex(device.key_given.data(), device.key_given.size());
    }
    // Left out for a device without a flood, so a count of 0 means that one was set up but sent
    // nothing.
    if (device.flood.every_ms != 0) entry["flood_frames"] = device.flood_frames;
    // Set before the loop, so that a device without requests shows an empty list.
    entry["requests"] = ordered_json::array();
    for (const sim_request &request : device.requests) {
      entry["requests"].push_back(request_entry(request));
    }
    report["devices"].push_back(std::move(entry));
  }
  std::string text = report.dump(2) + "\n";
  // The only write of the report, made once the whole text is ready.
  return write_whole_file(path, std::vector<uint8_t>(text.begin(), text.end()), error);
}

std::string report_summary(const std::vector<sim_device> &devices,
                           const std::vector<uint32_t> &builds_before) {
  std::ostringstream lines;
  for (size_t i = 0; i < devices.size(); ++i) {
    // The same fallback as in write_report(), so both show the same earlier build. A line reads
    // "00:B0:52:00:01:0A build 1000 -> 4235, 1 restart".
    uint32_t before = i < builds_before.size() ? builds_before[i] : devices[i].build;
    lines << address_text(devices[i].address) << " build " << before << " -> " << devices[i].build
          << ", " << devices[i].restart_count
          << (devices[i].restart_count == 1 ? " restart\n" : " restarts\n");
  }
  return lines.str();
}
