// The records of unfinished upgrades whose adapters did not answer
// discovery: which they are, the search for each adapter by its own address
// (it may still be restarting after a run cut short), and the line that
// names one that stays silent. A run that leaves such a record behind never
// reports success.
//
//   pending_records.cpp   all of it
#pragma once

#include <vector>

#include "channel/channel.h"
#include "common/common.h"
#include "upgrade/sweep.h"

// The adapters that the records in the state directory name: every file
// named as journal_record_name names one (twelve upper-case hexadecimal
// digits and ".resume"), of any kind, appended to `records` in address order,
// each with ifindex 0. 0, or -1 with errno when the folder cannot be listed.
int journal_list(std::vector<adapter_place> *records);

// Of `records`, those whose address is not among `discovered`, in their
// order: the adapters the run has not met.
std::vector<adapter_place> pending_records(const std::vector<adapter_place> &records,
                                           const std::vector<adapter_place> &discovered);

// Polls each adapter of `pending` with DEVICE_VERSION.REQ sent to its own
// address, on each interface of `interfaces` at the positions `chosen` (each
// opened beside the others, hearing only those adapters), in rounds poll_interval_ms apart,
// until each has answered (a refusal counts: the adapter is there), or
// retry_count rounds have been made, or as long has passed as a wait of
// retry_count polls may last (retry_count times poll_interval_ms and the read
// time limit), or `stop` (when not null) says so between two rounds. Each
// adapter that answered gets the ifindex of the first interface it answered
// on; the others keep 0. Returns how many answered. The context's channel is
// left as it was; an interface that cannot be opened is passed over.
int find_pending_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                          const std::vector<int> &chosen, std::vector<adapter_place> *pending,
                          bool (*stop)());

// The records a run has not met in `discovered`, looked for with
// find_pending_adapters, into `pending` (ifindex 0 for those still silent).
// A folder that cannot be listed gets the line "Can't list state directory
// DIR" with the reason and gives -1, `pending` then empty; 0 otherwise.
int look_for_pending_adapters(plc_context *context,
                              const std::vector<capture_interface> &interfaces,
                              const std::vector<int> &chosen,
                              const std::vector<adapter_place> &discovered,
                              std::vector<adapter_place> *pending, bool (*stop)());

// The line for the adapter at `address` whose record stays because it did
// not answer: "AA:BB:CC:DD:EE:FF did not answer; its upgrade is unfinished
// and its configuration is in BACKUP: run plc-upgrade again once it is
// powered, or plcctl restore BACKUP, or remove RECORD if it is gone for
// good", every file by its full path, escaped. A record that cannot be read
// gives "AA:BB:CC:DD:EE:FF did not answer; its upgrade is unfinished, but its
// record RECORD can't be used: REASON; remove RECORD if it is gone for good"
// instead. Written as a fault line that does not end the run, even when
// quiet. False, with no line, when the record is no longer there.
bool name_unfinished_record(const uint8_t *address);

// name_unfinished_record for each adapter of `pending` that did not answer
// (ifindex 0), counted into tally->unfinished.
void name_silent_adapters(const std::vector<adapter_place> &pending, run_tally *tally);
