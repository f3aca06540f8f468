// Bringing one out-of-date device to the new firmware while carrying its own
// configuration over, and finishing an upgrade that an earlier run left
// part-way.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"
#include "upgrade/history.h"
#include "upgrade/record.h"
#include "upgrade/run_guard.h"
#include "upgrade/shared_download.h"
#include "upgrade/state.h"
#include "upgrade/sweep.h"

// Reused by every device, and cleared before each use, so that no verdict
// ever reads a byte an earlier device left.
static uint8_t user_pib[PIB_BUFFER_SIZE];
static uint8_t factory_pib[PIB_BUFFER_SIZE];
// The user PIB exactly as the device served it, before stamping: what the
// backup file holds. After the last restart, the PIB read back.
static uint8_t served_pib[PIB_BUFFER_SIZE];

// read_pib, ending the run when no PIB came: "Can't read <what>", or "Device
// PIB damaged" naming the device.
static uint16_t read_whole_pib(plc_context *context, uint8_t *pib, const char *what) {
  int length = read_pib(context, pib);
  if (length == PIB_DAMAGED) peer_error(1, 0, context, "Device PIB damaged");
  if (length <= 0) error(1, 0, "Can't read %s", what);
  return static_cast<uint16_t>(length);
}

// Saves the `length` bytes of `pib` as the peer's new backup, at `build`,
// for `reason`, in a file and in the history, and says where; its name goes
// into `name`. A backup that cannot be written, or kept in the history, ends
// the run before the device is changed.
static void save_backup(plc_context *context, const uint8_t *pib, uint16_t length, char *name,
                        const char *reason, uint32_t build) {
  char path[STATE_PATH_SIZE];
  if (save_user_pib(context->channel->peer, pib, length, name, JOURNAL_NAME_SIZE) != 0) {
    int saved = errno;
    error(1, saved, "Can't save User PIB: %s", state_file_text(name, path));
  }
  if (history_append_backup(context, reason, build, name, pib, length) != 0) {
    int saved = errno;
    error(1, saved, "Can't write %s", state_file_text(HISTORY_FILE, path));
  }
  log_device(context, "User PIB saved in %s", state_file_text(name, path));
}

// The stamped user PIB down as module 2, flashed, its restart, and the PIB
// read back: a flash that was confirmed but did not take would otherwise
// leave the device on its factory configuration, reported as upgraded.
static void flash_user_pib(plc_context *context, char *version_text) {
  uint16_t length = get_le16(user_pib, PIB_LENGTH_OFFSET);
  flash_pib(context, user_pib, length, "User PIB", version_text);
  if (read_pib(context, served_pib) != length || std::memcmp(served_pib, user_pib, length) != 0)
    error(1, 0, "User PIB not restored");
}

// From the factory reset to the last restart, with the stamped user PIB in
// its buffer.
static void flash_from_factory_defaults(plc_context *context, const uint8_t *nvm_image,
                                        int32_t nvm_image_length, char *version_text) {
  if (restore_factory_defaults(context) != 0) error(1, 0, "Can't restore factory defaults");
  restart_wait(context, version_text);
  read_whole_pib(context, factory_pib, "Factory PIB");
  stamp_pib(factory_pib);

  if (write_firmware(context, nvm_image, static_cast<uint32_t>(nvm_image_length)) != 0)
    error(1, 0, "Can't download firmware");
  if (write_module(context, PIB_MODULE, factory_pib, get_le16(factory_pib, PIB_LENGTH_OFFSET)) != 0)
    error(1, 0, "Can't download Factory PIB");
  std::memcpy(context->key, factory_pib + PIB_KEY_OFFSET, KEY_LENGTH);
  if (keyed_flash(context, KEYED_FLASH_ACTION) != 0) error(1, 0, "Can't flash Factory PIB");
  restart_wait(context, version_text);

  flash_user_pib(context, version_text);
}

// From here on the device needs this run, or the next one, to finish it with
// the backup the record names (SHA-256 `backup_sha256`), put on the device
// at `build`: a fault that ends the run is kept in the history too.
static void open_upgrade_window(const plc_context *context, const char *backup_name,
                                const uint8_t *backup_sha256, uint32_t build) {
  char full[STATE_PATH_SIZE];
  history_entry ending = history_about(context, "upgrade", "", "failed");
  ending.build_before = build;
  ending.backup = state_path(backup_name, full, sizeof full) == 0 ? full : nullptr;
  ending.sha256 = backup_sha256;
  history_watch(ending);
  char path[STATE_PATH_SIZE];
  char left_as[STATE_PATH_SIZE + 160];
  std::snprintf(left_as, sizeof left_as,
                "stopped mid-upgrade; its configuration is in %s, and running %s again resumes "
                "the upgrade",
                state_file_text(backup_name, path), program_name);
  window_open(context, left_as);
  // Any fault from here on leaves the device changed: the line after it says
  // where its configuration is and the two ways on.
  if (!(context->flags & PLC_QUIET)) {
    char address[ADDRESS_TEXT_SIZE];
    hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
    char note[2 * STATE_PATH_SIZE + 128];
    std::snprintf(note, sizeof note,
                  "%s %s configuration saved in %s; run plc-upgrade again to finish, or plcctl "
                  "restore %s",
                  context->channel->name, address, path, path);
    set_fault_note(note);
  }
}

// A device counts as upgraded only once it reports the new build; until then
// its record stays, so that the next run tries again with the same backup.
static void verify_upgrade(plc_context *context, const char *backup_name,
                           const uint8_t *backup_sha256, uint32_t build_before) {
  uint32_t build = read_firmware_build(context);
  if (build < CURRENT_FIRMWARE_BUILD) error(1, 0, "Firmware not updated");
  char full[STATE_PATH_SIZE];
  history_entry ending = history_about(context, "upgrade", "", "upgraded");
  ending.build_before = build_before;
  ending.build_after = build;
  ending.backup = state_path(backup_name, full, sizeof full) == 0 ? full : nullptr;
  ending.sha256 = backup_sha256;
  if (history_settle(ending) != 0) {
    // The device is upgraded and verified: the history's loss is said, and
    // the run goes on.
    char path[STATE_PATH_SIZE];
    error(0, errno, "Can't write %s", state_file_text(HISTORY_FILE, path));
  }
  if (journal_remove(context->channel->peer) != 0) {
    char name[JOURNAL_NAME_SIZE];
    char path[STATE_PATH_SIZE];
    journal_record_name(context->channel->peer, name, sizeof name);
    error(1, errno, "Can't remove %s", state_file_text(name, path));
  }
  set_fault_note(nullptr);
  log_device(context, "Firmware upgraded to build %u", build);
  window_close();
}

void upgrade_device(plc_context *context, uint32_t build, const uint8_t *nvm_image,
                    int32_t nvm_image_length, char *version_text) {
  uint16_t user_length = read_whole_pib(context, user_pib, "User PIB");
  if (!pib_is_version_4_3(user_pib)) error(1, 0, "Device PIB not compatible with New Firmware");
  std::memcpy(served_pib, user_pib, user_length);
  // Refuses a PIB longer than its buffer or too short to stamp, so every
  // download below stays inside its buffer and holds only the device's bytes.
  stamp_pib(user_pib);

  // From the factory defaults on, the device's own configuration exists only
  // in this process: it goes to a file first, or the device is not touched;
  // and a record names the file, so that a run cut short is finished with it.
  char backup_name[JOURNAL_NAME_SIZE];
  save_backup(context, served_pib, user_length, backup_name, "before-upgrade", build);
  uint8_t digest[SHA256_LENGTH];
  backup_sha256(served_pib, user_length, digest);
  if (journal_write(context->channel->peer, backup_name, digest) != 0) {
    char name[JOURNAL_NAME_SIZE];
    char path[STATE_PATH_SIZE];
    journal_record_name(context->channel->peer, name, sizeof name);
    error(1, errno, "Can't save %s", state_file_text(name, path));
  }

  open_upgrade_window(context, backup_name, digest, build);
  flash_from_factory_defaults(context, nvm_image, nvm_image_length, version_text);
  verify_upgrade(context, backup_name, digest, build);
}

// Loads the backup `record` names into the user PIB buffer and checks it as
// a freshly read user PIB: one of our own files, the very bytes the record
// was written with, a whole PIB this tool could have saved, of a known
// variant. Ends the run with "Can't resume from PATH: REASON" otherwise.
static void load_backup(const resume_record *record) {
  const char *backup_name = record->backup_name;
  char why[128];
  std::memset(user_pib, 0, sizeof user_pib);
  int length = state_read(backup_name, user_pib, sizeof user_pib, why, sizeof why);
  const char *unbound =
      length >= 0 ? record_backup_fault(record, user_pib, static_cast<size_t>(length)) : nullptr;
  if (unbound) {
    std::snprintf(why, sizeof why, "%s", unbound);
    length = -1;
  }
  bool usable =
      length >= 0 && check_saved_pib(user_pib, static_cast<uint32_t>(length), why, sizeof why) == 0;
  if (usable && pib_variant(user_pib) == 0) {
    std::snprintf(why, sizeof why, "%s", "PIB of no known variant");
    usable = false;
  }
  if (usable) return;
  char path[STATE_PATH_SIZE];
  error(1, 0, "Can't resume from %s: %s", state_file_text(backup_name, path), why);
}

void resume_device(plc_context *context, upgrade_plan plan, const resume_record *record,
                   uint32_t build, const uint8_t *nvm_image, int32_t nvm_image_length,
                   char *version_text) {
  load_backup(record);
  stamp_pib(user_pib);
  if (plan == PLAN_RESUME_USER_PIB) {
    // The new firmware runs, so the device may have been set up again since
    // (paired anew): what it holds now is kept before it is overwritten.
    char present_name[JOURNAL_NAME_SIZE];
    uint16_t present_length = read_whole_pib(context, served_pib, "User PIB");
    save_backup(context, served_pib, present_length, present_name, "before-resume", build);
  }
  open_upgrade_window(context, record->backup_name, record->backup_sha256, build);
  if (plan == PLAN_RESUME_UPGRADE)
    flash_from_factory_defaults(context, nvm_image, nvm_image_length, version_text);
  else
    flash_user_pib(context, version_text);
  verify_upgrade(context, record->backup_name, record->backup_sha256, build);
}
