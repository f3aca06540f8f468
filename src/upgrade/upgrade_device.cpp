// Bringing one out-of-date device to the new firmware while carrying its own
// configuration over, and finishing an upgrade that an earlier run left
// part-way.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

// Reused by every device, and cleared before each use, so that no verdict
// ever reads a byte an earlier device left.
static uint8_t user_pib[PIB_BUFFER_SIZE];
static uint8_t factory_pib[PIB_BUFFER_SIZE];
// The user PIB exactly as the device served it, before stamping: what the
// backup file holds.
static uint8_t served_pib[PIB_BUFFER_SIZE];

// A PIB too short to hold its own length field would leave that field zero,
// and its length would not match: such a read counts as failed.
int read_pib(plc_context *context, uint8_t *pib) {
  std::memset(pib, 0, PIB_BUFFER_SIZE);
  int length = read_module(context, pib, PIB_BUFFER_SIZE);
  if (length <= 0) return length;
  if (get_le16(pib, PIB_LENGTH_OFFSET) != length) return -1;
  return length;
}

static bool is_version_4_3(const uint8_t *pib) {
  return pib[PIB_VERSION_OFFSET] == 4 && pib[PIB_VERSION_OFFSET + 1] == 3;
}

void restart_wait(plc_context *context, char *version_text) {
  if (wait_for_reset(context) != 0) error(1, 0, "Device did not Reset");
  if (wait_for_start(context, version_text, VERSION_TEXT_SIZE) != 0)
    error(1, 0, "Device did not Start");
}

upgrade_plan plan_upgrade(uint32_t build, bool has_record) {
  bool current = build >= CURRENT_FIRMWARE_BUILD;
  if (has_record) return current ? PLAN_RESUME_USER_PIB : PLAN_RESUME_UPGRADE;
  return current ? PLAN_CURRENT : PLAN_UPGRADE;
}

// The stamped user PIB down as module 2, flashed, and its restart.
static void flash_user_pib(plc_context *context, char *version_text) {
  if (write_module(context, PIB_MODULE, user_pib, get_le16(user_pib, PIB_LENGTH_OFFSET)) != 0)
    error(1, 0, "Can't download User PIB");
  if (flash_module(context, PIB_MODULE) != 0) error(1, 0, "Can't flash User PIB");
  restart_wait(context, version_text);
}

// From the factory reset to the last restart, with the stamped user PIB in
// its buffer.
static void flash_from_factory_defaults(plc_context *context, const uint8_t *nvm_image,
                                        int32_t nvm_image_length, char *version_text) {
  if (restore_factory_defaults(context) != 0) error(1, 0, "Can't restore factory defaults");
  restart_wait(context, version_text);
  if (read_pib(context, factory_pib) <= 0) error(1, 0, "Can't read Factory PIB");
  stamp_pib(factory_pib);

  if (write_module(context, IMAGE_MODULE, nvm_image, static_cast<uint32_t>(nvm_image_length)) != 0)
    error(1, 0, "Can't download firmware");
  if (write_module(context, PIB_MODULE, factory_pib, get_le16(factory_pib, PIB_LENGTH_OFFSET)) != 0)
    error(1, 0, "Can't download Factory PIB");
  std::memcpy(context->key, factory_pib + PIB_KEY_OFFSET, KEY_LENGTH);
  if (keyed_flash(context, KEYED_FLASH_ACTION) != 0) error(1, 0, "Can't flash Factory PIB");
  restart_wait(context, version_text);

  flash_user_pib(context, version_text);
}

// From here on the device needs this run, or the next one in this directory,
// to finish it with the backup the record names.
static void open_upgrade_window(const plc_context *context, const char *backup_name) {
  char left_as[JOURNAL_NAME_SIZE + 160];
  std::snprintf(left_as, sizeof left_as,
                "stopped mid-upgrade; its configuration is in %s, and running %s again in this "
                "directory resumes the upgrade",
                backup_name, program_name);
  window_open(context, left_as);
}

// A device counts as upgraded only once it reports the new build; until then
// its record stays, so that the next run tries again with the same backup.
static void verify_upgrade(plc_context *context) {
  if (read_firmware_build(context) < CURRENT_FIRMWARE_BUILD) error(1, 0, "Firmware not updated");
  if (journal_remove(context->channel->peer) != 0) {
    char name[JOURNAL_NAME_SIZE];
    journal_record_name(context->channel->peer, name, sizeof name);
    error(1, errno, "Can't remove %s", name);
  }
  upgraded_count++;
  window_close();
}

void upgrade_device(plc_context *context, const uint8_t *nvm_image, int32_t nvm_image_length,
                    char *version_text) {
  if (read_pib(context, user_pib) <= 0) error(1, 0, "Can't read User PIB");
  if (!is_version_4_3(user_pib)) error(1, 0, "Device PIB not compatible with New Firmware");
  uint16_t user_length = get_le16(user_pib, PIB_LENGTH_OFFSET);
  std::memcpy(served_pib, user_pib, user_length);
  // Refuses a PIB longer than its buffer or too short to stamp, so every
  // download below stays inside its buffer and holds only the device's bytes.
  stamp_pib(user_pib);

  // From the factory defaults on, the device's own configuration exists only
  // in this process: it goes to a file first, or the device is not touched;
  // and a record names the file, so that a run cut short is finished with it.
  char path[JOURNAL_NAME_SIZE];
  if (save_user_pib(context->channel->peer, served_pib, user_length, path, sizeof path) != 0)
    error(1, errno, "Can't save User PIB: %s", path);
  log_device(context, "User PIB saved in %s", path);
  if (journal_write(context->channel->peer, path) != 0) {
    char name[JOURNAL_NAME_SIZE];
    journal_record_name(context->channel->peer, name, sizeof name);
    error(1, errno, "Can't save %s", name);
  }

  open_upgrade_window(context, path);
  flash_from_factory_defaults(context, nvm_image, nvm_image_length, version_text);
  verify_upgrade(context);
}

// Loads a backup into the user PIB buffer and checks it as a freshly read
// user PIB: a whole PIB file (its size its own pib_length, its checksum
// whole), of version 4.3 and of a known variant. Ends the run with "Can't
// resume from %s" otherwise, with the failing call's errno if one failed.
static void load_backup(const char *backup_name) {
  char why[128];
  if (load_pib_file(backup_name, user_pib, why, sizeof why) < 0)
    error(1, errno, "Can't resume from %s", backup_name);
  if (!is_version_4_3(user_pib) || pib_variant(user_pib) == 0)
    error(1, 0, "Can't resume from %s", backup_name);
}

void resume_device(plc_context *context, upgrade_plan plan, const char *backup_name,
                   const uint8_t *nvm_image, int32_t nvm_image_length, char *version_text) {
  load_backup(backup_name);
  stamp_pib(user_pib);
  open_upgrade_window(context, backup_name);
  if (plan == PLAN_RESUME_UPGRADE)
    flash_from_factory_defaults(context, nvm_image, nvm_image_length, version_text);
  else
    flash_user_pib(context, version_text);
  verify_upgrade(context);
}
