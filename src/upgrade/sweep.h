// The upgrade of every adapter: the walk over interfaces and the adapters
// that answer on each, the check that plans each adapter's upgrade, and the
// procedure itself.
//
//   walk.cpp             visit_interface, visit_adapters: every adapter once
//   sweep.cpp            upgrade_all_interfaces, upgrade_interface: the tally
//   parallel.cpp         upgrade_in_parallel: several adapters at once
//   firmware_check.cpp   check_device, plan_upgrade: what an adapter gets
//   upgrade_device.cpp   upgrade_device, resume_device: the procedure
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "common/common.h"

// The first build of the new firmware: an adapter at this build or later is
// current.
constexpr uint32_t CURRENT_FIRMWARE_BUILD = 4235;

// -- The walk (walk.cpp) --

// The order in which the adapters of one interface are visited, by when
// they first answered discovery.
enum adapter_order {
  FIRST_ANSWERED_FIRST,
  LAST_ANSWERED_FIRST,
};

// Opens the interface at the channel's ifindex of `interfaces`, discovers up
// to 255 adapters and calls `visit` for each with the channel's peer set, in
// `order`; closes it. A non-zero result of `visit` ends the walk and is
// returned; 0 once every adapter was visited. An interface that cannot be
// opened ends the run.
int visit_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                    adapter_order order, int (*visit)(plc_context *, void *), void *data);

// Where an adapter was found: its interface's position and its address.
struct adapter_place {
  int ifindex;
  uint8_t address[ADDRESS_LENGTH];
};

// A `visit` for the walks above that appends the peer's place to the
// std::vector<adapter_place> at `places`: for work on the adapters later,
// each on a channel of its own.
int note_adapter_place(plc_context *context, void *places);

// Opens the interface of `place` (its ifindex of `interfaces`), with the
// channel's peer set to its address, calls `visit` once and closes it;
// returns what `visit` returned. An interface that cannot be opened ends the
// run.
int visit_place(plc_context *context, const std::vector<capture_interface> &interfaces,
                const adapter_place &place, int (*visit)(plc_context *, void *), void *data);

// visit_interface for each interface of `interfaces` in the list's order,
// numbering them from 1 in the channel's ifindex (only the one at
// `only_ifindex` when that is not 0). Stops at the first non-zero result of
// `visit` and returns it; 0 once every adapter was visited.
int visit_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                   int only_ifindex, adapter_order order, int (*visit)(plc_context *, void *),
                   void *data);

// The positions, from 1, of the interfaces of `interfaces` that a run works
// on: those called one of `names` (the system's names, as -i gives them), in
// the list's order and each once; every one when `names` is empty. None at
// all when one of `names` is not in the list: a run pointed at an interface
// that is not there touches no other in its place.
std::vector<int> chosen_interfaces(const std::vector<capture_interface> &interfaces,
                                   const std::vector<std::string> &names);

// -- The sweep (sweep.cpp) --

// What a run did, adapter by adapter.
struct run_tally {
  int32_t current;     // found already at the new firmware
  int32_t upgraded;    // brought to it and verified
  int32_t unfinished;  // records left of adapters that did not answer, each named on a line
};

// Walks the interfaces of capture_interfaces in order, numbering them from
// 1 in the channel's ifindex, and upgrades each, counting its adapters into
// `tally`; only those called one of `names` when it is not empty
// (chosen_interfaces), keeping their numbers. In a verbose run, first writes
// one line per interface it will walk, "Interface nicN is NAME". Then the
// records of unfinished upgrades whose adapters did not answer discovery are
// looked for by address on the same interfaces (look_for_pending_adapters,
// upgrade/pending_records.h): each that answers is checked, and so resumed,
// in the order of the records' names; each still silent is named on a line
// and counted into tally->unfinished (a folder that cannot be listed counts
// as one). Returns the number of interfaces walked: 0 at once, silently,
// when the list cannot be fetched or a name is not in it.
int upgrade_all_interfaces(plc_context *context, run_tally *tally,
                           const std::vector<std::string> &names = {});
// Opens the interface at the channel's ifindex of `interfaces`, discovers up
// to 255 devices and checks each once, the last to answer first, counting it
// into `tally`; closes it. Returns 0; an interface that cannot be opened
// ends the run.
int upgrade_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                      run_tally *tally);

// The most adapters a run works on at once.
constexpr int MOST_JOBS = 64;

// upgrade_all_interfaces with up to `jobs` (2 to MOST_JOBS) adapters at
// once, each in a worker process of its own that runs check_device as a run
// of one process would, hearing only its adapter's frames. Interfaces are
// discovered in turn and their adapters started in the same order as
// upgrade_all_interfaces takes them. Each worker's lines reach the error
// stream whole; on a terminal one status line shows the adapters at work.
// A fault ends only its own adapter's work: no adapter starts after it, those
// at work finish, and the run then ends with status 1. An interrupt reaches
// every worker once: those in their window finish, the others stop before
// changing anything, and the run ends with "Interrupted"; a second one ends
// every worker at once. Only the interfaces called one of `names` are walked
// when it is not empty, as upgrade_all_interfaces walks them. Once every
// discovered adapter's worker has ended, the records of adapters that did not
// answer are handled as upgrade_all_interfaces handles them, those that
// answer each by a worker. Returns the number of interfaces walked, with the
// adapters counted into `tally`.
int upgrade_in_parallel(plc_context *context, int jobs, run_tally *tally,
                        const std::vector<std::string> &names = {});

// -- One adapter (firmware_check.cpp, upgrade_device.cpp) --

// How an adapter's check ended; every other end ends the run.
enum device_outcome {
  DEVICE_CURRENT,   // already at the new firmware: nothing sent that changes it
  DEVICE_UPGRADED,  // upgraded, or its upgrade finished, and verified
};

// For the channel's peer: reads the whole NVM file into memory anew and
// checks its chain there (load_nvm_file), before any frame goes to the
// device, waits for the device to answer (boot loader or firmware) and reads
// its build. A device with a record of an unfinished upgrade in the state
// directory is reported with "Resuming upgrade from PATH" and resumed (a
// record that cannot be used ends the run with "Can't resume from PATH:
// REASON", the device untouched); otherwise CURRENT_FIRMWARE_BUILD or more
// (unsigned) counts as current, anything else is reported out-of-date and
// upgraded, with that very copy. The copy is released before returning.
// Every failure ends the run: the file's line (naming it), "Device not
// connected", or the upgrade's own lines.
device_outcome check_device(plc_context *context);

// What a device gets, from its build and whether a record of an unfinished
// upgrade names its backup.
enum upgrade_plan {
  PLAN_CURRENT,          // nothing: counted as current
  PLAN_UPGRADE,          // the whole upgrade, from reading its user PIB on
  PLAN_RESUME_UPGRADE,   // from the factory reset on, with the backup as its user PIB
  PLAN_RESUME_USER_PIB,  // the new firmware runs: only the backup, stamped, flashed
};
upgrade_plan plan_upgrade(uint32_t build, bool has_record);

// Upgrades the peer, at `build`, through its three restarts and verifies
// that it runs the new firmware; every failure ends the run with its line.
// Nothing on the device changes until its user PIB has been read, checked,
// stamped and saved to a backup file (reported with "User PIB saved in
// PATH", and kept in the history, upgrade/history.h) and a record of the
// upgrade has been written beside it; the file stays whatever the outcome,
// the record until the device is verified. The upgrade's end, verified or
// ended by a fault, goes into the history. Uses static PIB buffers, so it is
// not reentrant.
void upgrade_device(plc_context *context, uint32_t build, const uint8_t *nvm_image,
                    int32_t nvm_image_length, char *version_text);
// Finishes an upgrade that an earlier run left part-way on the device at
// `build`, with the user PIB of the backup that `record` names in the state
// directory (the bytes the record holds the digest of, checked as a freshly
// read PIB would be, then stamped): from the factory reset on for
// PLAN_RESUME_UPGRADE; for PLAN_RESUME_USER_PIB, the PIB the device holds now
// is saved as a new backup first, then only the user PIB is flashed. Verifies
// the device as upgrade_device does. A backup that is missing, unreadable,
// not the one the record was written with, or fails the checks ends the run
// with "Can't resume from PATH: REASON" before any request that changes the
// device.
struct resume_record;
void resume_device(plc_context *context, upgrade_plan plan, const resume_record *record,
                   uint32_t build, const uint8_t *nvm_image, int32_t nvm_image_length,
                   char *version_text);
