// Bringing one out-of-date device to the new firmware while carrying its own
// configuration over.
#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

// Reused by every device; a device's reads overwrite the last one's bytes.
static uint8_t user_pib[PIB_BUFFER_SIZE];
static uint8_t factory_pib[PIB_BUFFER_SIZE];
// The user PIB exactly as the device served it, before stamping: what the
// backup file holds.
static uint8_t served_pib[PIB_BUFFER_SIZE];

// Room for "00B052AABBCC-20261214T101500Z-1000.pib" and more.
static constexpr int BACKUP_PATH_SIZE = 64;

// Reads the PIB into `pib`; 0 or less when nothing usable came. A PIB too
// short to hold its own length field would leave that field as an earlier
// device's read left it, and the download would then send that device's
// bytes: such a read counts as failed.
static int read_pib(plc_context *context, uint8_t *pib) {
  int length = read_module(context, pib, PIB_BUFFER_SIZE);
  if (length <= 0) return length;
  if (get_le16(pib, PIB_LENGTH_OFFSET) != length) return -1;
  return length;
}

void restart_wait(plc_context *context, char *version_text) {
  if (wait_for_reset(context) != 0) error(1, 0, "Device did not Reset");
  if (wait_for_start(context, version_text, VERSION_TEXT_SIZE) != 0)
    error(1, 0, "Device did not Start");
}

void upgrade_device(plc_context *context, const uint8_t *nvm_image, int32_t nvm_image_length,
                    char *version_text) {
  if (read_pib(context, user_pib) <= 0) error(1, 0, "Can't read User PIB");
  if (user_pib[PIB_VERSION_OFFSET] != 4 || user_pib[PIB_VERSION_OFFSET + 1] != 3)
    error(1, 0, "Device PIB not compatible with New Firmware");
  uint16_t user_length = get_le16(user_pib, PIB_LENGTH_OFFSET);
  std::memcpy(served_pib, user_pib, user_length);
  // Refuses a PIB longer than its buffer, so every download below stays
  // inside its buffer.
  stamp_pib(user_pib);

  // From the factory defaults on, the device's own configuration exists only
  // in this process: it goes to a file first, or the device is not touched.
  char path[BACKUP_PATH_SIZE];
  if (save_user_pib(context->channel->peer, served_pib, user_length, path, sizeof path) != 0)
    error(1, errno, "Can't save User PIB: %s", path);
  log_device(context, "User PIB saved in %s", path);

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

  if (write_module(context, PIB_MODULE, user_pib, user_length) != 0)
    error(1, 0, "Can't download User PIB");
  if (flash_module(context, PIB_MODULE) != 0) error(1, 0, "Can't flash User PIB");
  restart_wait(context, version_text);
  upgraded_count++;
}
