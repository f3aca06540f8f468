// The firmware upgrade: the sweep over interfaces and devices, the per-device
// firmware check, the upgrade procedure and PIB compatibility stamping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "channel/channel.h"
#include "common/common.h"

constexpr uint32_t CURRENT_FIRMWARE_BUILD = 4235;
constexpr int VERSION_TEXT_SIZE = 128;
constexpr int PIB_BUFFER_SIZE = 16000;
constexpr uint8_t KEYED_FLASH_ACTION = 3;

// PIB layout, bytes from the PIB's start; multi-byte fields little-endian and
// unaligned.
//   offset  size  field
//   0       2     pib_version (4, 3 for the new firmware)
//   4       2     pib_length: bytes read, checksummed and downloaded
//   8       4     pib_checksum, checksum32 of pib_length bytes taken while 0
//   18      16    pib_key, sent with KEYED_FLASH
//   116     64    pib_identifier, zero-padded text
//   2576    4620  pib_digest_region, SHA-256 input that names the variant
//   11354   4     pib_stamp_value
//   11358   4     pib_stamp_flag
constexpr int PIB_VERSION_OFFSET = 0;
constexpr int PIB_LENGTH_OFFSET = 4;
constexpr int PIB_CHECKSUM_OFFSET = 8;
constexpr int PIB_KEY_OFFSET = 18;
constexpr int PIB_IDENTIFIER_OFFSET = 116;
constexpr int PIB_IDENTIFIER_LENGTH = 64;
constexpr int PIB_DIGEST_REGION_OFFSET = 2576;
constexpr int PIB_DIGEST_REGION_LENGTH = 4620;
constexpr int PIB_STAMP_VALUE_OFFSET = 11354;
constexpr int PIB_STAMP_FLAG_OFFSET = 11358;
// The shortest PIB that holds every field stamping writes.
constexpr int PIB_STAMPED_LENGTH = PIB_STAMP_FLAG_OFFSET + 4;

// Room for a backup's or a record's name in the state directory.
constexpr int JOURNAL_NAME_SIZE = 64;
// Room for the full path of a file in the state directory, escaped for a line.
constexpr int STATE_PATH_SIZE = 4096 + JOURNAL_NAME_SIZE;

// Walks the interfaces of capture_interfaces in order, numbering them from
// 1 in the channel's ifindex, and upgrades each. Returns the number of
// interfaces walked: 0 at once, silently, when the list cannot be fetched.
int upgrade_all_interfaces(plc_context *context);
// Opens the interface at the channel's ifindex of `interfaces`, discovers up to 255 devices
// and checks each once, the last to answer first; closes it. Returns 0; an interface that cannot be
// opened ends the run.
int upgrade_interface(plc_context *context, const std::vector<capture_interface> &interfaces);

// For the channel's peer: reads the whole NVM file into memory anew and
// checks its chain there (load_nvm_file), before any frame goes to the
// device, waits for the device to answer (boot loader or firmware) and reads
// its build. A device with a record of an unfinished upgrade in the state
// directory is reported with "Resuming upgrade from PATH" and resumed (a
// record that cannot be used ends the run with "Can't resume from PATH:
// REASON", the device untouched);
// otherwise 4235 or more (unsigned) counts as current, anything else is
// reported out-of-date and upgraded, with that very copy. The copy is
// released before returning. Every failure ends the run: the file's line
// (naming it), "Device not connected", or the upgrade's own lines.
void check_device(plc_context *context);

// What a device gets, from its build and whether a record of an unfinished
// upgrade names its backup.
enum upgrade_plan {
  PLAN_CURRENT,          // nothing: counted as current
  PLAN_UPGRADE,          // the whole upgrade, from reading its user PIB on
  PLAN_RESUME_UPGRADE,   // from the factory reset on, with the backup as its user PIB
  PLAN_RESUME_USER_PIB,  // the new firmware runs: only the backup, stamped, flashed
};
upgrade_plan plan_upgrade(uint32_t build, bool has_record);

// Upgrades the peer through its three restarts, verifies that it runs the
// new firmware and counts it; every failure ends the run with its line.
// Nothing on the device changes until its user PIB has been read, checked,
// stamped and saved to a backup file (reported with "User PIB saved in %s")
// and a record of the upgrade has been written beside it; the file stays
// whatever the outcome, the record until the device is verified. Uses
// static PIB buffers, so it is not reentrant.
void upgrade_device(plc_context *context, const uint8_t *nvm_image, int32_t nvm_image_length,
                    char *version_text);
// Finishes an upgrade that an earlier run left part-way, with the user PIB of
// the backup `backup_name` in the state directory (checked as a freshly read
// one would be, then stamped): from the factory reset on for
// PLAN_RESUME_UPGRADE; for PLAN_RESUME_USER_PIB, the PIB the device holds now
// is saved as a new backup first, then only the user PIB is flashed. Verifies
// and counts the device as upgrade_device does. A backup that is missing,
// unreadable or fails the checks ends the run with "Can't resume from PATH:
// REASON" before any request that changes the device.
void resume_device(plc_context *context, upgrade_plan plan, const char *backup_name,
                   const uint8_t *nvm_image, int32_t nvm_image_length, char *version_text);
// Waits for the peer to go silent and to answer again; ends the run with
// "Device did not Reset" or "Device did not Start". `version_text` holds
// VERSION_TEXT_SIZE bytes.
void restart_wait(plc_context *context, char *version_text);

// Clears the PIB_BUFFER_SIZE-byte `pib` and reads the peer's PIB into it.
// Returns its length; PIB_DAMAGED when it came whole but fails its own
// checksum; 0 or -1 when nothing usable came (the faults of read_module
// reported), including a PIB whose own length field differs from what was
// read.
int read_pib(plc_context *context, uint8_t *pib);
constexpr int PIB_DAMAGED = -2;

// The record of an unfinished upgrade: a file in the state directory named
// after the device's address, "00B052AABBCC.resume", holding the name of its
// backup on one line. journal_write replaces any earlier record with
// state_write; 0, or -1 with errno. journal_read gives 1 with the backup's
// name, 0 when the device has no record, -1 with the reason in `why` when
// the record cannot be read (see state_read) or names anything but one of
// this device's backups (record_line_fault); `backup_name` then holds the
// record's own name. journal_remove removes it durably; 0 also when there
// was none.
int journal_record_name(const uint8_t *address, char *name, int size);
int journal_write(const uint8_t *address, const char *backup_name);
int journal_read(const uint8_t *address, char *backup_name, int size, char *why, int why_size);
int journal_remove(const uint8_t *address);
// 1 when `name` is a plain file name (no folder, not hidden) ending in ".pib".
int backup_name_is_plain(const char *name);
// Why a record's line (its newline removed) cannot name a backup for the
// device at `address`: "not a backup's name", "not this adapter's"; null
// when it can.
const char *record_line_fault(const char *line, const uint8_t *address);

// Defers SIGINT, SIGTERM and SIGHUP while a device is in its window and
// ignores SIGPIPE for the whole run. Outside a window those signals end the
// run as they would have. In a window the first writes "nicN ADDRESS
// Interrupted: finishing this device first" and lets the device finish; a
// second ends the run at once with a line naming the device's backup.
void install_interrupt_handlers();
// The device at the channel's peer enters its window. `left_as` ends the line
// of a second interrupt: how the device is left and how to finish it. The
// window holds the shutdown inhibitor (upgrade/inhibitor.h) where it can.
void window_open(const plc_context *context, const char *left_as);
// The device is verified: the window closes, its inhibitor is released, and
// the run ends with "Interrupted" if an interrupt came in it or the output
// stream broke.
void window_close();
// Ends the run with "Interrupted" if an interrupt is pending or the output
// stream broke.
void end_run_if_interrupted();
// Binds the abstract UNIX socket `name`, which the kernel releases when the
// process ends, and listens on it; returns its descriptor, or -1 with errno
// (EADDRINUSE when another process holds it).
int take_run_lock(const char *name);
// The process id and user of the process that holds `name`, as the kernel
// recorded them when it began to listen; 0, or -1 when it cannot be told
// (the holder does not listen).
int run_lock_holder(const char *name, pid_t *pid, uid_t *uid);
// The lock every program that sends frames takes.
constexpr char RUN_LOCK_NAME[] = "plc-upgrade";
// What a run that sends frames does before it opens any interface: takes
// RUN_LOCK_NAME, ending the run when another process holds it with "Another
// plc-upgrade or plcctl is running (pid N, user NAME)", or "The run lock is
// taken, by a process that cannot be named" (or "Can't take the run lock"
// with errno), then installs the interrupt handlers.
void guard_run();

// Writes the first `length` bytes of `pib` to a new file in the state
// directory named after `address` and the UTC time, for instance
// "00B052AABBCC-20261214T101500Z.pib", with "-1", "-2", ... before ".pib"
// when that name is taken, with state_write (never over another file).
// Returns 0 with the file's name in `name`; -1 with errno set otherwise,
// `name` then holding the name last tried (or "" if none), and no partial
// file left behind.
int save_user_pib(const uint8_t *address, const uint8_t *pib, uint32_t length, char *name,
                  int name_size);
// The full path of the state directory's file `name`, escaped for a line,
// into `path` (STATE_PATH_SIZE bytes); returns `path`.
const char *state_file_text(const char *name, char *path);

// SHA-256 of FIPS 180-2.
struct sha256_state {
  uint32_t words[8];
  uint64_t count;  // bytes added
  uint8_t block[64];
};
void sha256_start(sha256_state *state);
void sha256_add(sha256_state *state, const void *bytes, size_t count);
void sha256_finish(sha256_state *state, uint8_t digest[32]);

// The two PIB variants that stamping recognises, by digest, in order.
extern const uint8_t expected_digests[2][32];

// The variant (1 or 2) of the PIB in a 16000-byte buffer, by the digest of
// its digest region; 0 for a PIB of neither variant, or one whose
// pib_length exceeds the buffer or stops short of any field that stamping
// reads or writes (whatever lies past it is not the device's).
int pib_variant(const uint8_t *pib);

// Recognises the 16000-byte PIB buffer with pib_variant, stamps its
// identifier and settings and renews the checksum over its pib_length
// bytes. A PIB of no variant ends the run with "Device PIB not compatible"
// before any byte is changed. Stamping a stamped PIB changes nothing.
void stamp_pib(uint8_t *pib);

// plcctl's commands: looking at adapters, backing their PIBs up and putting
// a saved PIB back. Each walks the interfaces as the sweep does and leaves the
// channel closed.

// Calls `visit` with the channel open and its peer set, for every device
// that answers discovery on each interface of `interfaces` (only on
// the one at `only_ifindex` when that is not 0), interfaces in the list's
// order and devices in the order they first answered. A non-zero result of
// `visit` ends the walk and is returned; 0 once every device was visited.
int visit_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                   int only_ifindex, int (*visit)(plc_context *, void *), void *data);

constexpr int INTERFACE_NAME_SIZE = 64;

// What the list learns of one adapter.
struct adapter_entry {
  char interface[INTERFACE_NAME_SIZE];  // the channel's label, terminated
  uint8_t address[ADDRESS_LENGTH];
  bool answered;  // it answered both reads after discovery
  uint8_t device_type;
  uint32_t build;                       // 0 when it could not be read
  char version[VERSION_TEXT_SIZE + 1];  // terminated; "" when it could not be read
  bool resume_pending;                  // a record of an unfinished upgrade in the state directory
};

// Appends an entry for the channel's peer: its version text and type from one
// DEVICE_VERSION exchange, then its build from one DEVICE_ATTRIBUTES
// exchange, and nothing else is sent; only the peer's own confirms count. A
// device that does not answer is entered all the same, with what was read and
// `answered` false. A record of an unfinished upgrade for it in the state
// directory, even one that cannot be read, sets `resume_pending`.
void read_adapter_entry(plc_context *context, std::vector<adapter_entry> *entries);

// Saves the peer's user PIB as the upgrade's backup does and writes "User
// PIB saved in PATH" on the output stream. 0, or -1 after a line on the error
// stream naming the device ("Can't read User PIB", "Device PIB damaged", or
// "Can't save User PIB: PATH" with the reason); ends nothing.
int backup_adapter(plc_context *context);

// Whether the `length` bytes of `pib` are a PIB this tool could have saved:
// its size is its own pib_length, it holds its own checksum32, it is of
// version 4.3 and long enough to hold the stamp. 0; -1 with the reason in
// `why`.
int check_saved_pib(const uint8_t *pib, uint32_t length, char *why, int why_size);

// Checks that the file at `path` holds one whole PIB that this tool could
// have saved (check_saved_pib) and loads it into the PIB_BUFFER_SIZE-byte
// `pib`, zeros after it: a regular file no longer than the buffer. Returns
// the length; -1 with the reason in `why` (the name is not part of it);
// `pib` then undefined.
int load_pib_file(const char *path, uint8_t *pib, char *why, int why_size);

// Puts `pib` (`length` bytes, from a file named `file_name`, in a
// PIB_BUFFER_SIZE-byte buffer) back on the channel's peer. A device at build
// CURRENT_FIRMWARE_BUILD or later gets it stamped; one of no known variant is
// refused. When the device already holds what would be written, says so and
// writes nothing; otherwise its PIB is first saved as a backup, then the PIB
// is downloaded and flashed, the restart waited for and the PIB read back and
// compared. Returns 0 once it is restored, 1 when it was already held; every
// fault ends the run with its line. Uses a static buffer: not reentrant.
int restore_adapter(plc_context *context, uint8_t *pib, uint32_t length, const char *file_name);
