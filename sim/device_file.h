// The device file that describes the simulated adapters, and the report of
// their final state. Both are JSON; their fields are listed in the README.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_device.h"

// Reads the device file at `path` into `devices`. File names inside it (PIBs,
// firmware) are taken relative to the device file's folder. Returns 0, or -1
// with one line of explanation in `error`; unknown fields are errors, so a
// misspelt knob is not silently ignored.
int load_device_file(const std::string &path, std::vector<sim_device> &devices, std::string &error);

// The same from the file's text; `folder` is where relative file names point.
int parse_device_file(const std::string &text, const std::string &folder,
                      std::vector<sim_device> &devices, std::string &error);

// Writes the report of `devices` to `path`, with each device's user and
// factory PIB in a file beside it ("<report without .json>.<address>.user.pib"
// and ".factory.pib"; the report names them relative to its own folder).
// `builds_before` holds each device's build when the run began. Returns 0, or
// -1 with one line in `error`.
int write_report(const std::string &path, const std::vector<sim_device> &devices,
                 const std::vector<uint32_t> &builds_before, std::string &error);

// One line per device: "00:B0:52:00:00:10 build 4100 -> 4235, 3 restarts".
std::string report_summary(const std::vector<sim_device> &devices,
                           const std::vector<uint32_t> &builds_before);

// "00:B0:52:00:00:10"; the address text parser gives 0, or -1 for a text
// that is not six colon-separated hex pairs.
std::string address_text(const std::array<uint8_t, 6> &address);
int parse_address(const std::string &text, std::array<uint8_t, 6> &address);

// Reads or writes a whole file; 0, or -1 with the reason in `error`.
int read_whole_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &error);
int write_whole_file(const std::string &path, const std::vector<uint8_t> &bytes,
                     std::string &error);
