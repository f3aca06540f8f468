/*
 * Checks both ends of the simulator's file handling: JSON text parsed into a list of devices, and
 * devices written out as a JSON report with PIB files beside it. The parsing tests compare each
 * field or the exact error text. The report tests fill devices by hand, write into a temporary
 * folder, then read the files back and parse them, so they check what reached the disk.
 */
#include "sim/device_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/scoped_temp_dir.h"

namespace {

// Paths inside the JSON are taken relative to `folder`; the default "." is why a missing file is
// reported as "./none.pib".
int parse(const std::string &text, std::vector<sim_device> &devices, std::string &error,
          const std::string &folder = ".") {
  return parse_device_file(text, folder, devices, error);
}

}  // namespace

// The first device gives only the required fields and so shows the defaults, the second sets the
// optional ones, and the third has a flood with nothing but its interval. The second device's 300
// stations run from ...00:11 to ...01:3C (0x11 + 299 = 0x13C), so the third starts at ...02:00 to
// stay clear of them.
TEST(ParseDeviceFile, TakesEveryFieldAndItsDefaults) {
  scoped_temp_dir temporary("plc-sim-test");
  const std::string &folder = temporary.path();
  std::string error;
  std::vector<uint8_t> firmware = sim_sample_nvm(1000, 9);
  // Both files must exist before parsing, which loads them into the device. The PIB is the one of
  // neither variant, so it cannot be mistaken for the one that "pib_variant": 2 would give.
  ASSERT_EQ(0, write_whole_file(folder + "/fw.nvm", firmware, error)) << error;
  ASSERT_EQ(0, write_whole_file(folder + "/user.pib", sim_reference_pib(0), error)) << error;
  const std::string text = R"({"devices": [
    {"address": "00:b0:52:00:00:10", "build": 4100},
    {"address": "00:B0:52:00:00:11", "build": 4000, "new_build": 5000, "version": "V1",
     "new_version": "V2", "device_type": 3, "chip_id": "0x7400", "pib_variant": 2,
     "user_pib": "user.pib", "firmware": "fw.nvm", "restart_ms": 0, "boot_loader_ms": 700,
     "reply_delay_ms": 5, "never_silent": true, "never_return": true,
     "answer_discovery_twice": true, "pib_length_field": 20000, "stations": 300,
     "flood": {"every_ms": 5, "during": ["silent", "boot_loader"], "burst_ms": 100,
               "pause_ms": 400},
     "faults": [{"kind": "refuse", "request": "FLASH_MODULE.REQ", "status": 68},
                {"kind": "drop_confirm", "request": "WRITE_MODULE", "nth": 3},
                {"kind": "long_confirm", "request": "READ_MODULE", "length": 1600}]},
    {"address": "00:B0:52:00:02:00", "build": 1, "flood": {"every_ms": 1}}
  ]})";
  std::vector<sim_device> devices;
  ASSERT_EQ(0, parse(text, devices, error, folder)) << error;
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(3u, devices.size());

  const sim_device &plain = devices[0];
  // The file spells this address in lower case; the text form is upper case.
  EXPECT_EQ("00:B0:52:00:00:10", address_text(plain.address));
  EXPECT_EQ(4100u, plain.build);
  // The default new build does not follow from "build", while each default version text is derived
  // from its own build number: 4100 gives "MAC-SIM-4100" and 4235 gives "MAC-SIM-4235".
  EXPECT_EQ(4235u, plain.new_build);
  EXPECT_EQ("MAC-SIM-4100", plain.version_text);
  EXPECT_EQ("MAC-SIM-4235", plain.new_version_text);
  EXPECT_EQ(300u, plain.restart_ms);
  // Without "pib_variant" both PIBs are those of variant 1.
  EXPECT_EQ(sim_reference_pib(1), plain.user_pib);
  EXPECT_EQ(sim_factory_pib(1), plain.factory_pib);
  EXPECT_EQ(0, sim_check_nvm(plain.firmware));
  // -1 stands for a field that was not given, which no unsigned number in the file can produce.
  EXPECT_EQ(-1, plain.pib_length_field);
  EXPECT_EQ(1u, plain.stations);
  EXPECT_EQ(0u, plain.flood.every_ms);
  EXPECT_TRUE(plain.faults.empty());

  const sim_device &full = devices[1];
  EXPECT_EQ(5000u, full.new_build);
  EXPECT_EQ("V1", full.version_text);
  EXPECT_EQ("V2", full.new_version_text);
  EXPECT_EQ(3, full.device_type);
  EXPECT_EQ(0x7400u, full.chip_id);
  EXPECT_EQ(sim_reference_pib(0), full.user_pib);  // the file wins over the variant
  // "user_pib" replaces the user PIB alone; the factory PIB still follows the variant.
  EXPECT_EQ(sim_factory_pib(2), full.factory_pib);
  EXPECT_EQ(firmware, full.firmware);
  EXPECT_EQ(0u, full.restart_ms);
  EXPECT_EQ(700u, full.boot_loader_ms);
  EXPECT_EQ(5u, full.reply_delay_ms);
  EXPECT_TRUE(full.never_silent && full.never_return && full.answer_discovery_twice);
  EXPECT_EQ(20000, full.pib_length_field);
  EXPECT_EQ(300u, full.stations);
  EXPECT_EQ(5u, full.flood.every_ms);
  // A "during" list switches on just the phases it names, so normal operation stays quiet here.
  EXPECT_FALSE(full.flood.in_normal);
  EXPECT_TRUE(full.flood.in_silent && full.flood.in_boot_loader);
  EXPECT_EQ(100u, full.flood.burst_ms);
  EXPECT_EQ(400u, full.flood.pause_ms);
  const sim_flood_plan &always = devices[2].flood;
  EXPECT_EQ(1u, always.every_ms);
  // Leaving "during" out means all three phases, not none.
  EXPECT_TRUE(always.in_normal && always.in_silent && always.in_boot_loader);
  EXPECT_EQ(0u, always.burst_ms + always.pause_ms);
  ASSERT_EQ(3u, full.faults.size());
  EXPECT_EQ(sim_fault_kind::refuse, full.faults[0].kind);
  // A request may be named with or without its ".REQ" ending: "FLASH_MODULE.REQ" and
  // "WRITE_MODULE" are both accepted and stored as message type numbers.
  EXPECT_EQ(0xA028, full.faults[0].request);
  // The file's decimal 68 is 0x44.
  EXPECT_EQ(0x44, full.faults[0].status);
  // 0 marks a fault whose "nth" was not given.
  EXPECT_EQ(0u, full.faults[0].nth);
  EXPECT_EQ(sim_fault_kind::drop_confirm, full.faults[1].kind);
  EXPECT_EQ(0xA020, full.faults[1].request);
  EXPECT_EQ(3u, full.faults[1].nth);
  EXPECT_EQ(sim_fault_kind::long_confirm, full.faults[2].kind);
  EXPECT_EQ(1600u, full.faults[2].length);
}

// Each text is refused with -1 and one exact message. Messages count devices and faults from 1,
// and a fault or flood error also names the device it belongs to, so changing any wording in the
// parser means changing it here.
TEST(ParseDeviceFile, NamesTheFault) {
  // Limits are tried just past their edge: 256 for a one-byte type, 13 and 60 around the runt
  // range of 14 to 59, 65536 for a length, 0 and 4097 for stations. Overlap is tried in both
  // orders: three stations from ...:10 take ...:10, ...:11 and ...:12, so they clash with a device
  // at ...:12 whether it comes before or after, and the later entry is the one blamed.
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"{", "not valid JSON"},
      {R"({"device": []})", "expected an object with a \"devices\" list"},
      {R"({"devices": [], "x": 1})", "device file: unknown field \"x\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10"}]})", "device 1: \"build\" is missing"},
      {R"({"devices": [{"address": "00:B0:52:00:00:1", "build": 1}]})",
       "device 1: \"address\" must be six hex pairs joined by ':'"},
      {R"({"devices": [{"address": "00B052000010", "build": 1}]})",
       "device 1: \"address\" must be six hex pairs joined by ':'"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10x", "build": 1}]})",
       "device 1: \"address\" must be six hex pairs joined by ':'"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": -1}]})",
       "device 1: \"build\" is not an unsigned number"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "restart": 5}]})",
       "device 1: unknown field \"restart\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "device_type": 256}]})",
       "device 1: \"device_type\" is above 255"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "pib_variant": 3}]})",
       "device 1: \"pib_variant\" is above 2"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "never_silent": 1}]})",
       "device 1: \"never_silent\" is not true or false"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "user_pib": "none.pib"}]})",
       "device 1: ./none.pib: No such file or directory"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1},
                       {"address": "00:B0:52:00:00:10", "build": 2}]})",
       "device 2: address 00:B0:52:00:00:10 is taken"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "explode", "request": "READ_MODULE"}]}]})",
       "device 1 fault 1: unknown fault kind \"explode\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "refuse", "request": "READ"}]}]})",
       "device 1 fault 1: unknown request \"READ\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "refuse", "request": "READ_MODULE"}]}]})",
       "device 1 fault 1: a refusal needs a status other than 0"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "runt_before", "request": "READ_MODULE",
                                    "length": 13}]}]})",
       "device 1 fault 1: a runt needs a \"length\" from 14 to 59"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "runt_before", "request": "READ_MODULE",
                                    "length": 60}]}]})",
       "device 1 fault 1: a runt needs a \"length\" from 14 to 59"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "cut_confirm", "request": "READ_MODULE"}]}]})",
       "device 1 fault 1: a cut confirm needs a \"length\" of 14 or more"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "long_confirm", "request": "READ_MODULE"}]}]})",
       "device 1 fault 1: a long confirm needs a \"length\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "faults": [{"kind": "long_confirm", "request": "READ_MODULE",
                                    "length": 65536}]}]})",
       "device 1 fault 1: \"length\" is above 65535"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "stations": 0}]})",
       "device 1: \"stations\" must be 1 or more"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "stations": 4097}]})",
       "device 1: \"stations\" is above 4096"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "stations": 3},
                       {"address": "00:B0:52:00:00:12", "build": 2}]})",
       "device 2: address 00:B0:52:00:00:12: its stations overlap another's"},
      {R"({"devices": [{"address": "00:B0:52:00:00:12", "build": 1},
                       {"address": "00:B0:52:00:00:10", "build": 2, "stations": 3}]})",
       "device 2: address 00:B0:52:00:00:10: its stations overlap another's"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "flood": 5}]})",
       "device 1 flood: not an object"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "flood": {}}]})",
       "device 1 flood: \"every_ms\" must be 1 or more"},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "flood": {"every_ms": 5, "during": ["restart"]}}]})",
       "device 1 flood: \"during\" takes \"normal\", \"silent\" and \"boot_loader\""},
      {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1,
                        "flood": {"every_ms": 5, "often": true}}]})",
       "device 1 flood: unknown field \"often\""},
  };
  for (const auto &c : cases) {
    // Prints the JSON of a failing case, since the loop gives every case the same source line.
    SCOPED_TRACE(c.text);
    std::vector<sim_device> devices;
    std::string error;
    EXPECT_EQ(-1, parse(c.text, devices, error));
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(c.error, error);
  }
}

// The device is filled in as it would stand after an upgrade, with one confirmed and one refused
// request. The builds from before the run are not part of the device and are passed as a separate
// list, here 4100 against the final 4235.
TEST(WriteReport, ShowsTheFinalStateAndThePibFiles) {
  scoped_temp_dir temporary("plc-sim-test");
  const std::string &folder = temporary.path();
  sim_device device;
  ASSERT_EQ(0, parse_address("00:B0:52:00:00:10", device.address));
  device.build = 4235;
  device.version_text = "V2";
  device.restart_count = 3;
  device.firmware = {1, 2, 3};
  device.user_pib = sim_reference_pib(2);
  device.factory_pib = sim_factory_pib(2);
  // Sixteen bytes of 0xAB must appear in the report as 32 hex digits.
  device.key_given.assign(16, 0xAB);
  // The two requests set different fields, so that the report can be checked for leaving out the
  // ones that do not apply: this one has no action or status, the keyed one no module, offset or
  // length.
  sim_request read;
  read.mmtype = 0xA024;
  read.module = 2;
  read.offset = 1024;
  read.length = 1024;
  read.outcome = "confirmed";
  sim_request keyed;
  keyed.mmtype = 0xA080;
  keyed.action = 3;
  keyed.outcome = "refused";
  keyed.status = 0x58;
  device.requests = {read, keyed};

  std::string error;
  std::string path = folder + "/run.json";
  ASSERT_EQ(0, write_report(path, {device}, {4100}, error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(0, read_whole_file(path, bytes, error)) << error;
  nlohmann::json report = nlohmann::json::parse(bytes.begin(), bytes.end());
  const nlohmann::json &entry = report["devices"][0];
  EXPECT_EQ("00:B0:52:00:00:10", entry["address"]);
  EXPECT_EQ(4100, entry["build_before"]);
  EXPECT_EQ(4235, entry["build"]);
  EXPECT_EQ("V2", entry["version"]);
  EXPECT_EQ(3, entry["restarts"]);
  EXPECT_EQ(3, entry["firmware_length"]);
  // SHA-256 of the bytes 01 02 03.
  EXPECT_EQ("039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81",
            entry["firmware_sha256"]);
  EXPECT_EQ("abababababababababababababababab", entry["key"]);
  // PIB files take the report's name without ".json", then the address in lower case without
  // colons. The report holds the bare file name, so it is relative to the report's own folder; the
  // reads below put that folder in front.
  EXPECT_EQ("run.00b052000010.user.pib", entry["user_pib"]);
  EXPECT_EQ("run.00b052000010.factory.pib", entry["factory_pib"]);
  ASSERT_EQ(0, read_whole_file(folder + "/run.00b052000010.user.pib", bytes, error)) << error;
  EXPECT_EQ(sim_reference_pib(2), bytes);
  ASSERT_EQ(0, read_whole_file(folder + "/run.00b052000010.factory.pib", bytes, error)) << error;
  EXPECT_EQ(sim_factory_pib(2), bytes);

  // Comparing the whole array also fails on an extra field or a changed order. The numbers are the
  // decimal forms of those set above: 0xA024 is 40996, 0xA080 is 41088 and 0x58 is 88.
  EXPECT_EQ(nlohmann::json::parse(R"([
    {"request": "READ_MODULE.REQ", "mmtype": 40996, "module": 2, "offset": 1024,
     "length": 1024, "outcome": "confirmed"},
    {"request": "KEYED_FLASH.REQ", "mmtype": 41088, "action": 3, "outcome": "refused",
     "status": 88}])"),
            entry["requests"]);
  // The summary takes the same two lists as the report and gives one line for the device, ending
  // in a newline.
  EXPECT_EQ("00:B0:52:00:00:10 build 4100 -> 4235, 3 restarts\n", report_summary({device}, {4100}));
}

// Starts from a device with nothing set, then turns the same device into a flooding one and writes
// again to the same path, so the second report must replace the first.
TEST(WriteReport, GivesNoKeyWhenNoneCameAndCountsAFlood) {
  scoped_temp_dir temporary("plc-sim-test");
  const std::string &folder = temporary.path();
  sim_device device;
  std::string error;
  ASSERT_EQ(0, write_report(folder + "/r.json", {device}, {0}, error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(0, read_whole_file(folder + "/r.json", bytes, error));
  nlohmann::json report = nlohmann::json::parse(bytes.begin(), bytes.end());
  EXPECT_TRUE(report["devices"][0]["key"].is_null());
  EXPECT_FALSE(report["devices"][0].contains("flood_frames"));  // only for a flooding device
  // A non-zero interval is what makes the device count as flooding; the frame count is reported
  // from then on.
  device.flood.every_ms = 5;
  device.flood_frames = 42;
  ASSERT_EQ(0, write_report(folder + "/r.json", {device}, {0}, error)) << error;
  ASSERT_EQ(0, read_whole_file(folder + "/r.json", bytes, error));
  report = nlohmann::json::parse(bytes.begin(), bytes.end());
  EXPECT_EQ(42, report["devices"][0]["flood_frames"]);
  // The report's folder is not created when it is missing: the call returns -1 and the error
  // carries the system's reason. Only that part of the text is checked, as the path before it
  // changes from run to run.
  EXPECT_EQ(-1, write_report(folder + "/missing/r.json", {device}, {0}, error));
  EXPECT_NE(std::string::npos, error.find("No such file or directory")) << error;
}
