// One-shot commands to the device being worked on: back to factory defaults,
// and writing a downloaded module to flash, plainly or under a key.
#include <cerrno>
#include <cstring>

#include "channel/channel.h"
#include "console/console.h"
#include "mme/mme.h"

int restore_factory_defaults(plc_context *context, fault *failure) {
  *failure = fault_ok();
  begin_request(context, FACTORY_DEFAULTS_REQ);
  context->frame_length = SHORT_REQUEST_LENGTH;
  if (plc_send(context) <= 0) {
    error(0, errno, "Send timeout or network error");
    return -1;
  }
  // The device may restart before it confirms, and more than one confirm may
  // come, so every confirm is read until the line goes quiet and neither a
  // refusal nor silence fails the command: the caller's reset wait decides.
  // A station that repeats the confirm without end would keep the reading
  // going for ever, so the first confirm that comes a read time limit or
  // more after the request is the last one read.
  time_value sent;
  time_value present;
  *failure = read_clock(&sent);
  if (failure->status != 0) return -1;
  while (plc_read(context, MME_VERSION, FACTORY_DEFAULTS_CNF, failure) > 0) {
    if (context->frame[STATUS_OFFSET] != 0) device_error(context, "Device refused request");
    *failure = read_clock(&present);
    if (failure->status != 0) return -1;
    if (elapsed_ms(sent, present) >= static_cast<uint32_t>(context->channel->timeout_ms)) break;
  }
  return failure->status != 0 ? -1 : 0;
}

// Sends the request built in the frame and expects its confirm with status 0.
static int flash_exchange(plc_context *context, uint16_t confirm, fault *failure) {
  context->frame_length = SHORT_REQUEST_LENGTH;
  if (plc_exchange(context, confirm, WRITE_FAILURE, false, failure) <= 0) return -1;
  if (context->frame[STATUS_OFFSET] != 0) {
    device_error(context, "Device refused request");
    return -1;
  }
  return 0;
}

int flash_module(plc_context *context, uint8_t module, fault *failure) {
  begin_request(context, FLASH_MODULE_REQ);
  context->frame[FLASH_MODULE_NUMBER_OFFSET] = module;
  return flash_exchange(context, FLASH_MODULE_CNF, failure);
}

int keyed_flash(plc_context *context, uint8_t action, fault *failure) {
  begin_request(context, KEYED_FLASH_REQ);
  context->frame[KEYED_FLASH_ACTION_OFFSET] = action;
  // The key is the caller's, taken from the PIB being flashed; it goes out
  // exactly as it stands.
  std::memcpy(context->frame + KEYED_FLASH_KEY_OFFSET, context->key, KEY_LENGTH);
  return flash_exchange(context, KEYED_FLASH_CNF, failure);
}
