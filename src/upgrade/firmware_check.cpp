// Whether one discovered device needs the new firmware.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "console/console.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

void check_device(plc_context *context) {
  const nvm_file &file = context->nvm_file;
  // The file is read anew for every device, before any frame goes to it, so
  // a file that can no longer be read ends the run with the device untouched.
  off_t end = lseek(file.descriptor, 0, SEEK_END);
  // A failed seek would otherwise become a length of -1, a 4 GiB allocation
  // and a read that passes the length check; a file past 2 GiB cannot be
  // counted in the signed 32-bit length the download takes.
  if (end < 0) error(1, errno, "%s", file.name);
  if (end > INT32_MAX) error(1, EFBIG, "%s", file.name);
  int32_t nvm_image_length = static_cast<int32_t>(end);
  auto *nvm_image = static_cast<uint8_t *>(checked_alloc(static_cast<uint32_t>(nvm_image_length)));
  if (lseek(file.descriptor, 0, SEEK_SET) != 0) error(1, errno, "%s", file.name);
  if (read(file.descriptor, nvm_image, static_cast<size_t>(nvm_image_length)) < nvm_image_length)
    error(1, errno, "%s", file.name);

  char version_text[VERSION_TEXT_SIZE];
  if (wait_for_start(context, version_text, sizeof version_text) != 0)
    error(1, 0, "Device not connected");
  uint32_t build = read_firmware_build(context);
  char backup_name[JOURNAL_NAME_SIZE];
  int record = journal_read(context->channel->peer, backup_name, sizeof backup_name);
  if (record < 0) error(1, errno, "Can't resume from %s", backup_name);
  upgrade_plan plan = plan_upgrade(build, record == 1);
  switch (plan) {
    case PLAN_CURRENT:
      current_count++;
      log_device(context, "Firmware is up-to-date");
      break;
    case PLAN_UPGRADE:
      log_device(context, "Firmware is out-of-date");
      upgrade_device(context, nvm_image, nvm_image_length, version_text);
      break;
    case PLAN_RESUME_UPGRADE:
    case PLAN_RESUME_USER_PIB:
      log_device(context, "Resuming upgrade from %s", backup_name);
      resume_device(context, plan, backup_name, nvm_image, nvm_image_length, version_text);
      break;
  }
  // One device's copy at a time: memory stays flat however many devices a
  // run handles.
  std::free(nvm_image);
}
