// plcctl's commands: looking at adapters, backing their PIBs up and putting
// a saved PIB back. Each walks the interfaces as the sweep does
// (visit_adapters, upgrade/sweep.h) and leaves the channel closed.
//
//   adapters.cpp      read_adapter_entry, read_adapter_entries, backup_adapter,
//                     save_adapter_pib
//   pib_restore.cpp   restore_adapter
#pragma once

#include <cstdint>
#include <vector>

#include "channel/channel.h"
#include "common/common.h"
#include "mme/mme.h"

// What the list learns of one adapter.
struct adapter_entry {
  char interface[INTERFACE_NAME_SIZE];  // the interface's system name as it is, terminated
  uint8_t address[ADDRESS_LENGTH];
  bool answered;  // it answered both reads after discovery
  uint8_t device_type;
  uint32_t build;                       // 0 when it could not be read
  char version[VERSION_TEXT_SIZE + 1];  // terminated; "" when it could not be read
  bool resume_pending;                  // a record of an unfinished upgrade in the state directory
};

// Appends an entry for the channel's peer behind the interface called
// `interface` (its system name): its version text and type from one
// DEVICE_VERSION exchange, then its build from one DEVICE_ATTRIBUTES
// exchange, and nothing else is sent; only the peer's own confirms count. A
// device that does not answer is entered all the same, with what was read and
// `answered` false. A record of an unfinished upgrade for it in the state
// directory, even one that cannot be read, sets `resume_pending`.
void read_adapter_entry(plc_context *context, const char *interface,
                        std::vector<adapter_entry> *entries);

// read_adapter_entry for every adapter that answers discovery on each
// interface of `interfaces` (only the one at `only_ifindex` when that is not
// 0), in the order visit_adapters takes them, their reads overlapping: each
// adapter is read by a process of its own, on a capture that admits only its
// frames, at most MOST_JOBS at once, so that listing many takes about as
// long as listing one. An adapter whose reader fails is entered unanswered.
// When every interface is walked (`only_ifindex` 0), each record of an
// unfinished upgrade in the state directory whose adapter answered nowhere
// adds an entry after them, in address order: no interface (""), not
// answered, `resume_pending` set.
void read_adapter_entries(plc_context *context, const std::vector<capture_interface> &interfaces,
                          int only_ifindex, std::vector<adapter_entry> *entries);

// Saves the peer's user PIB as the upgrade's backup does, kept in the history
// with the reason "plcctl-backup", and writes "User PIB saved in PATH" on the
// output stream. 0, or -1 after a line on the error
// stream naming the device ("Can't read User PIB", "Device PIB damaged", or
// "Can't save User PIB: PATH" with the reason); ends nothing.
int backup_adapter(plc_context *context);

// Saves the `length` bytes of `pib` as a backup of the peer's PIB, at
// `build` (HISTORY_NO_BUILD when unknown), for `reason` (upgrade/history.h),
// in a file and in the history, and writes "User PIB saved in PATH" on the
// output stream, the escaped full path also into `path` (STATE_PATH_SIZE
// bytes) unless it is null. 0; -1 after "Can't save User PIB: PATH" or
// "Can't write HISTORY" with the reason, naming the device, with
// `fail_status` (not 0: the run ends there).
int save_adapter_pib(plc_context *context, const uint8_t *pib, uint32_t length, const char *reason,
                     int64_t build, int fail_status, char *path);

// Puts `pib` (`length` bytes, from a file named `file_name`, in a
// PIB_BUFFER_SIZE-byte buffer) back on the channel's peer. A file that the
// history knows as the backup of another adapter is refused first, with
// "Can't restore FILE onto ADDRESS: it is the backup of OTHER", before any
// frame goes to the device. A device at build
// CURRENT_FIRMWARE_BUILD or later gets it stamped; one of no known variant is
// refused. When the device already holds what would be written, says so and
// writes nothing; otherwise its PIB is first saved as a backup, then the PIB
// is downloaded and flashed, the restart waited for and the PIB read back and
// compared; the backup and the restore's end, restored or ended by a fault,
// go into the history. Returns 0 once it is restored, 1 when it was already held; every
// fault ends the run with its line. Uses a static buffer: not reentrant.
int restore_adapter(plc_context *context, uint8_t *pib, uint32_t length, const char *file_name);
