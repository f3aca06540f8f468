// Which devices answer behind an interface, whether the one being worked on
// has gone silent or come back, what it is, and which firmware it runs.
#include <cerrno>
#include <cstring>

#include "channel/channel.h"
#include "channel/clock.h"
#include "console/console.h"
#include "console/progress.h"
#include "mme/mme.h"

const char *const device_type_names[DEVICE_TYPE_COUNT] = {
    "UNKNOWN", "INT6000", "INT6300", "INT6400", "AR7400", "AR7420",
};

bool is_device_address(const uint8_t *address) {
  // A group address (lowest bit of the first byte set) names many stations
  // and all zeros names none: a request sent to either would reach whoever
  // listens, and a backup would be filed under no device's name.
  if (address[0] & 0x01) return false;
  for (int i = 0; i < ADDRESS_LENGTH; ++i)
    if (address[i] != 0) return true;
  return false;
}

// An adapter that answers twice is still one adapter: listed twice, it
// would be upgraded twice and counted twice.
static bool is_listed(const uint8_t *list, int count, const uint8_t *address) {
  for (int i = 0; i < count; ++i)
    if (std::memcmp(list + i * ADDRESS_LENGTH, address, ADDRESS_LENGTH) == 0) return true;
  return false;
}

int discover_devices(struct channel *channel, uint8_t *frame, uint8_t *list, int list_size,
                     fault *failure) {
  *failure = fault_ok();
  if (list_size > 0) std::memset(list, 0, static_cast<size_t>(list_size));
  std::memset(frame, 0, FRAME_BUFFER_SIZE);
  // Every device answers at the chip's local management address, whatever its
  // own station address, so one request finds them all.
  int offset =
      encode_ethernet_header(frame, LOCAL_MANAGEMENT_ADDRESS, channel->host, HOMEPLUG_ETHERTYPE);
  encode_mme_header(frame + offset, MME_VERSION, DEVICE_VERSION_REQ);
  if (channel_send(channel, frame, SHORT_REQUEST_LENGTH) <= 0) return 0;
  int count = 0;
  int room = list_size;
  // Answers keep arriving until the line goes quiet; a full list still reads
  // them so that none is left queued for the next exchange. A station that
  // never falls quiet would keep the listing going for ever, so it also ends
  // at the first frame it does not list that comes a read time limit or more
  // after the last address it listed (or after the request). With at most
  // list_size / 6 addresses to list, that bounds it.
  time_value last_listed;
  time_value present;
  *failure = read_clock(&last_listed);
  if (failure->status != 0) return 0;
  while (channel_receive(channel, frame, FRAME_BUFFER_SIZE) > 0) {
    if (match_confirm(frame, MME_VERSION, DEVICE_VERSION_CNF) == 0 && room >= ADDRESS_LENGTH &&
        is_device_address(frame + SOURCE_OFFSET) &&
        !is_listed(list, count, frame + SOURCE_OFFSET)) {
      std::memcpy(list + count * ADDRESS_LENGTH, frame + SOURCE_OFFSET, ADDRESS_LENGTH);
      room -= ADDRESS_LENGTH;
      ++count;
      *failure = read_clock(&last_listed);
      if (failure->status != 0) return count;
      continue;
    }
    *failure = read_clock(&present);
    if (failure->status != 0) return count;
    if (elapsed_ms(last_listed, present) >= static_cast<uint32_t>(channel->timeout_ms)) break;
  }
  return count;
}

// What one attempt of a wait has shown.
enum wait_decision { WAIT_UNDECIDED, WAIT_DONE, WAIT_FAILED };

struct text_buffer {
  char *text;
  int size;
};

// The wait's shared loop: one DEVICE_VERSION.REQ per attempt, `decide` judging
// each read. Sleeping only between attempts keeps a one-attempt wait free of
// delay and a long wait's length at retry_count - 1 intervals.
static int poll_peer(plc_context *context, uint32_t attempts,
                     wait_decision (*decide)(plc_context *, int, text_buffer *),
                     text_buffer *version, fault *failure) {
  *failure = fault_ok();
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      sleep_ms(context->poll_interval_ms);
      progress_wait(context, attempt * context->poll_interval_ms);
    }
    begin_request(context, DEVICE_VERSION_REQ);
    context->frame_length = SHORT_REQUEST_LENGTH;
    int result = plc_exchange(context, DEVICE_VERSION_CNF, WRITE_FAILURE, true, failure);
    if (result < 0) return -1;
    switch (decide(context, result, version)) {
      case WAIT_DONE:
        return 0;
      case WAIT_FAILED:
        return -1;
      case WAIT_UNDECIDED:
        break;
    }
  }
  return -1;
}

// Silence means a read that brought no frame from the device. A read that ran
// out of time on the device's frames of other kinds leaves their length
// behind: the device is still talking and may not have reset yet. Other
// stations' frames say nothing about it.
static wait_decision device_is_silent(plc_context *context, int, text_buffer *) {
  return context->frame_length == 0 ? WAIT_DONE : WAIT_UNDECIDED;
}

// strncpy's contract (zero-filled, unterminated when the text fills the
// buffer), but never reading past the frame buffer.
static void copy_version_text(const uint8_t *frame, char *text, int size) {
  int available = FRAME_BUFFER_SIZE - VERSION_TEXT_OFFSET;
  int i = 0;
  for (; i < size && i < available && frame[VERSION_TEXT_OFFSET + i] != 0; ++i)
    text[i] = static_cast<char>(frame[VERSION_TEXT_OFFSET + i]);
  for (; i < size; ++i) text[i] = '\0';
}

static wait_decision device_has_answered(plc_context *context, int result, text_buffer *version) {
  if (result == 0) return WAIT_UNDECIDED;
  uint8_t *frame = context->frame;
  if (frame[STATUS_OFFSET] != 0) {
    device_error(context, "Device will not start");
    return WAIT_FAILED;
  }
  classify_device(frame);
  context->device_type = frame[VERSION_DEVICE_TYPE_OFFSET];
  copy_version_text(frame, version->text, version->size);
  return WAIT_DONE;
}

// The whole text must match, terminator included: a firmware whose version
// merely starts with the word is not the boot loader.
static bool answered_by_boot_loader(const uint8_t *frame) {
  static const char boot_loader[] = "BootLoader";
  return std::memcmp(frame + VERSION_TEXT_OFFSET, boot_loader, sizeof boot_loader) == 0;
}

// After a restart the boot loader may answer for a while before the
// firmware runs; it answers nothing but DEVICE_VERSION.REQ, so the next
// request would go unanswered. Its answer means "not yet".
static wait_decision firmware_has_started(plc_context *context, int result, text_buffer *version) {
  if (result > 0 && context->frame[STATUS_OFFSET] == 0 && answered_by_boot_loader(context->frame))
    return WAIT_UNDECIDED;
  return device_has_answered(context, result, version);
}

int wait_for_reset(plc_context *context, fault *failure) {
  return poll_peer(context, context->retry_count, device_is_silent, nullptr, failure);
}

int wait_for_answer(plc_context *context, char *version, int size, fault *failure) {
  text_buffer buffer = {version, size};
  return poll_peer(context, context->retry_count, device_has_answered, &buffer, failure);
}

int wait_for_start(plc_context *context, char *version, int size, fault *failure) {
  text_buffer buffer = {version, size};
  return poll_peer(context, context->retry_count, firmware_has_started, &buffer, failure);
}

int read_device_version(plc_context *context, char *version, int size, fault *failure) {
  text_buffer buffer = {version, size};
  return poll_peer(context, 1, device_has_answered, &buffer, failure);
}

fault restart_wait(plc_context *context, char *version_text) {
  const uint8_t *peer = context->channel->peer;
  fault failure;
  if (wait_for_reset(context, &failure) != 0)
    return failure.status != 0 ? failure
                               : fault_about(make_fault(1, 0, "Device did not Reset"), peer);
  if (wait_for_start(context, version_text, VERSION_TEXT_SIZE, &failure) != 0)
    return failure.status != 0 ? failure
                               : fault_about(make_fault(1, 0, "Device did not Start"), peer);
  return fault_ok();
}

void classify_device(uint8_t *frame) {
  uint8_t &type = frame[VERSION_DEVICE_TYPE_OFFSET];
  if (type >= DEVICE_TYPE_COUNT) type = 0;
  if (!answered_by_boot_loader(frame)) return;
  // A boot loader's type byte needs correcting: its type 1 is the next
  // generation, and its type 3 covers two chips told apart by their chip id.
  // No boot loader should report type 5.
  if (type == 1) type = 2;
  if (type == 3 && get_le32(frame, VERSION_CHIP_ID_OFFSET) == 0x7400) type = 4;
  if (type == 5) {
    error(0, EINVAL, "Can't happen: %s", device_type_names[5]);
    type = 0;
  }
}

// One DEVICE_ATTRIBUTES exchange; plc_exchange's result.
static int attributes_exchange(plc_context *context, failure_handling handling, fault *failure) {
  begin_request(context, DEVICE_ATTRIBUTES_REQ);
  put_le32(context->frame, ATTRIBUTES_COOKIE_OFFSET, ATTRIBUTES_COOKIE);
  context->frame_length = SHORT_REQUEST_LENGTH;
  return plc_exchange(context, DEVICE_ATTRIBUTES_CNF, handling, false, failure);
}

// A short confirm leaves the field zero, since every read clears the buffer
// first: such a device reads as build 0 and counts as out of date.
fault read_firmware_build(plc_context *context, uint32_t *build) {
  fault failure;
  if (attributes_exchange(context, RETURN_FAILURE, &failure) < 0) return failure;
  *build = get_le32(context->frame, ATTRIBUTES_BUILD_OFFSET);
  return fault_ok();
}

int query_firmware_build(plc_context *context, uint32_t *build, fault *failure) {
  if (attributes_exchange(context, WRITE_FAILURE, failure) < 0) return -1;
  *build = get_le32(context->frame, ATTRIBUTES_BUILD_OFFSET);
  return 0;
}
