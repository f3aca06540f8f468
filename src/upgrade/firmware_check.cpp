// Whether one discovered device needs the new firmware.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "console/console.h"
#include "mme/mme.h"
#include "nvm/nvm.h"
#include "pib/pib.h"
#include "upgrade/record.h"
#include "upgrade/shared_download.h"
#include "upgrade/sweep.h"

device_outcome check_device(plc_context *context) {
  // The file is read anew for every device, and its chain checked in the
  // very bytes that will be sent, before any frame goes to the device: a
  // file that can no longer be read, or no longer passes, ends the run with
  // the device untouched.
  int32_t nvm_image_length;
  uint8_t *nvm_image = load_nvm_file(&context->nvm_file, &nvm_image_length);
  nvm_image = share_firmware(nvm_image, nvm_image_length);

  char version_text[VERSION_TEXT_SIZE];
  // A station that answered discovery and nothing since may be made up: the
  // line names it, as any other line about one adapter does.
  if (wait_for_answer(context, version_text, sizeof version_text) != 0)
    peer_error(1, 0, context, "Device not connected");
  uint32_t build = read_firmware_build(context);
  resume_record record;
  char why[128];
  char path[STATE_PATH_SIZE];
  int found = journal_read_record(context->channel->peer, &record, why, sizeof why);
  if (found < 0)
    error(1, 0, "Can't resume from %s: %s", state_file_text(record.backup_name, path), why);
  upgrade_plan plan = plan_upgrade(build, found == 1);
  switch (plan) {
    case PLAN_CURRENT:
      log_device(context, "Firmware is up-to-date");
      break;
    case PLAN_UPGRADE:
      log_device(context, "Firmware is out-of-date");
      upgrade_device(context, build, nvm_image, nvm_image_length, version_text);
      break;
    case PLAN_RESUME_UPGRADE:
    case PLAN_RESUME_USER_PIB:
      log_device(context, "Resuming upgrade from %s", state_file_text(record.backup_name, path));
      resume_device(context, plan, &record, build, nvm_image, nvm_image_length, version_text);
      break;
  }
  // One device's copy at a time: memory stays flat however many devices a
  // run handles.
  release_firmware(nvm_image);
  return plan == PLAN_CURRENT ? DEVICE_CURRENT : DEVICE_UPGRADED;
}

upgrade_plan plan_upgrade(uint32_t build, bool has_record) {
  bool current = build >= CURRENT_FIRMWARE_BUILD;
  if (has_record) return current ? PLAN_RESUME_USER_PIB : PLAN_RESUME_UPGRADE;
  return current ? PLAN_CURRENT : PLAN_UPGRADE;
}
