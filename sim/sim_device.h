// A simulated powerline adapter: a small state record and one procedure from a
// received request frame to the reply frames it causes. Time is passed in, so
// the same procedure answers on a real link (plc-sim) and inside the in-memory
// capture fake of the unit tests.
//
// Timing model. A request that makes the device restart (FACTORY_DEFAULTS,
// KEYED_FLASH, FLASH_MODULE) is confirmed first; the restart begins when the
// confirm goes out (the request's time plus `reply_delay_ms`). The device is
// then silent, answering nothing and staging nothing, until both `restart_ms`
// have passed and it has let at least one request go unanswered. So a
// restart time of 0 still swallows exactly one request, and a tool that polls
// for the silence always sees it. Then, for `boot_loader_ms`, it answers
// DEVICE_VERSION.REQ only, with the text "BootLoader", and ignores every other
// request. Then it answers normally again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class sim_fault_kind {
  refuse,            // the confirm carries `status` and the request changes nothing
  drop_confirm,      // the request takes effect, its confirm is lost
  unrelated_before,  // an unrelated frame goes out just before the confirm
  broadcast_before,  // another station's broadcast goes out just before the confirm
  bad_length_echo,   // READ_MODULE.CNF / WRITE_MODULE.CNF echo a length one too large
  bad_offset_echo,   // ... echo an offset one too large
  bad_checksum,      // READ_MODULE.CNF carries a checksum that does not match its data
  // Hostile frames, for checking that the tool cuts, refuses or ignores them.
  long_confirm,  // the confirm is padded with 0xEE bytes to `length` bytes
  cut_confirm,   // the confirm is cut to its first `length` bytes
  runt_before,   // the confirm's first `length` bytes go out alone just before it
  // To a request sent to the device itself, another station (the device's
  // address, locally administered) sends the tool a copy of the confirm
  // just before it, every payload byte inverted: a confirm of the right type
  // that the tool must not take for the device's.
  impostor_before,
  // The request is confirmed, and restarts the device as it would, but leaves
  // its PIB as it was: a flash that did not take.
  no_effect,
};

// Applies to the `nth` request of type `request` that the device acts on
// (counted from 1), or to every one when `nth` is 0.
struct sim_fault {
  sim_fault_kind kind;
  uint16_t request;  // the request's MMTYPE, e.g. 0xA028 for FLASH_MODULE.REQ
  uint32_t nth = 0;
  uint8_t status = 0;   // for `refuse`
  uint32_t length = 0;  // for `long_confirm`, `cut_confirm` and `runt_before`
};

// A stream of unrelated management frames to the tool, from another station,
// one every `every_ms` while the device is in one of the chosen phases. It
// begins with the first request the device receives (which tells it where
// the tool is). With both `burst_ms` and `pause_ms` set, it runs in bursts:
// `burst_ms` on, `pause_ms` off, counted from its beginning.
struct sim_flood_plan {
  uint32_t every_ms = 0;  // 0: no flood
  bool in_normal = true;
  bool in_silent = true;
  bool in_boot_loader = true;
  uint32_t burst_ms = 0;
  uint32_t pause_ms = 0;
};

// One request the device received, for the report.
struct sim_request {
  uint16_t mmtype;
  int module = -1;  // -1 where the request has no such field
  int64_t offset = -1;
  int64_t length = -1;
  int action = -1;
  std::string outcome;  // "confirmed", "refused", "dropped", "silent", "boot loader"
  uint8_t status = 0;   // the status the confirm carried
};

struct sim_device {
  // Set up by the caller.
  std::array<uint8_t, 6> address{};
  uint32_t build = 0;
  uint32_t new_build = 0;  // taken on a successful keyed flash
  std::string version_text;
  std::string new_version_text;  // taken on a keyed flash when not empty
  uint8_t device_type = 1;
  uint32_t chip_id = 0;
  uint32_t restart_ms = 0;
  uint32_t boot_loader_ms = 0;
  uint32_t reply_delay_ms = 0;  // before every confirm
  std::vector<uint8_t> firmware;
  std::vector<uint8_t> user_pib;  // the active PIB, served by READ_MODULE
  std::vector<uint8_t> factory_pib;
  std::vector<sim_fault> faults;
  bool never_silent = false;            // restarts take effect with no silence at all
  bool never_return = false;            // silent for ever after the first restart
  bool answer_discovery_twice = false;  // two confirms to a DEVICE_VERSION.REQ not sent to it alone
  int32_t pib_length_field = -1;        // 0..65535: served PIBs claim this length instead
  // Answers at this many consecutive addresses from `address` on (the last
  // three bytes counted up), as one device: discovery gets a confirm from
  // each of them, 1 ms apart.
  uint32_t stations = 1;
  sim_flood_plan flood;

  // Kept by sim_handle_frame.
  std::vector<uint8_t> staged[2];  // modules 1 and 2 as downloaded since the last restart
  std::vector<uint8_t> key_given;  // the key of the last KEYED_FLASH.REQ, empty if none
  std::vector<sim_request> requests;
  uint32_t restart_count = 0;
  bool restarting = false;
  bool swallowed = false;  // a request went unanswered during this restart
  uint64_t restart_start_ms = 0;
  uint64_t silence_end_ms = 0;           // at least; a first swallowed request may move it on
  std::map<uint16_t, uint32_t> handled;  // requests acted on, by MMTYPE
  std::array<uint8_t, 6> tool{};         // the sender of the last request
  bool tool_known = false;
  uint64_t flood_start_ms = 0;
  uint64_t flood_next_ms = 0;
  uint64_t flood_frames = 0;  // sent so far
};

struct sim_reply {
  uint32_t delay_ms;  // after the request's time
  std::vector<uint8_t> frame;
};

enum class sim_phase { normal, silent, boot_loader };

// Where the device stands at `now_ms`: it ends a restart whose time is over.
sim_phase sim_phase_at(sim_device &device, uint64_t now_ms);

// Handles one received frame at `now_ms` and appends the frames the device
// sends because of it to `replies`, in sending order. Frames that are not
// management requests to this device (one of its station addresses, the
// local management address 00:B0:52:00:00:01 or broadcast) are ignored and
// not recorded. A request to a station is answered from that station's
// address.
void sim_handle_frame(sim_device &device, const uint8_t *frame, size_t length, uint64_t now_ms,
                      std::vector<sim_reply> &replies);

// The flood frames due at `now_ms` (at most one), appended to `frames`.
// Returns when the next one is due; UINT64_MAX when there is no flood, or
// none before the device has heard from the tool.
uint64_t sim_flood(sim_device &device, uint64_t now_ms, std::vector<std::vector<uint8_t>> &frames);

// The address of station `index` of the device (0 is its own address).
std::array<uint8_t, 6> sim_station_address(const sim_device &device, uint32_t index);

// "DEVICE_VERSION.REQ", "READ_MODULE.REQ", ... or "0xA0B4" for another type.
std::string sim_mmtype_name(uint16_t mmtype);

// The MMTYPE of a request named without its suffix ("FLASH_MODULE"); 0 when
// the name is not one the simulator knows.
uint16_t sim_request_by_name(const std::string &name);

// Reference data, the same bytes on every run.
//
// A user PIB of variant 1 or 2: the two variants the tool's stamping knows by
// the SHA-256 of bytes 2576..7195. Variant 0 gives a PIB of neither variant.
// Version bytes 4, 3; a valid checksum; an identifier longer than either new
// one; a key of its own.
std::vector<uint8_t> sim_reference_pib(int variant);
// The factory PIB of the same variant: the same digest region, another key,
// another length and other bytes elsewhere.
std::vector<uint8_t> sim_factory_pib(int variant);
// A valid NVM file of exactly `size` bytes (at least 256): a chain of four
// headers and images, one of them of a length that is not a multiple of 4.
// Different seeds give different images.
std::vector<uint8_t> sim_sample_nvm(size_t size, uint32_t seed = 1);
// 0 when `image` is a valid NVM chain; otherwise the KEYED_FLASH refusal code
// for it (bad header, bad image).
uint8_t sim_check_nvm(const std::vector<uint8_t> &image);

// SHA-256 of `bytes`, 32 bytes.
std::array<uint8_t, 32> sim_sha256(const uint8_t *bytes, size_t length);
std::string sim_hex(const uint8_t *bytes, size_t length);  // lower-case, no separators
// The SHA-256 of a PIB's variant region, as the tool's stamping computes it.
std::array<uint8_t, 32> sim_pib_digest(const std::vector<uint8_t> &pib);
