// The one place a run's context is built, so that a field more is set here
// and nowhere else.
#include "common/common.h"

plc_context run_context(struct channel *channel, uint8_t *frame) {
  return {
      .channel = channel,
      .frame = frame,
      .frame_length = 0,
      .key = {},
      .nvm_file = {.descriptor = -1, .name = nullptr},
      .device_type = 0,
      .poll_interval_ms = DEFAULT_POLL_INTERVAL_MS,
      .retry_count = DEFAULT_RETRY_COUNT,
      .flags = 0,
  };
}
