// The clock, the sleep and the wait for a capture descriptor: the only
// places the tool reads time or waits. Tests link a fake in their place.
#pragma once

#include <cstdint>

struct time_value {
  int32_t seconds;       // since 1970-01-01 00:00:00 UTC
  int32_t microseconds;  // 0 to 999999
};

// Fills `time` with the time of day; 0, or -1 when the clock cannot be read.
int time_of_day(time_value *time);

void sleep_ms(uint32_t milliseconds);

// Waits until `descriptor` has input or `timeout_ms` has passed. Returns 1
// when it has input, 0 when the time passed, -1 with errno on failure.
int wait_for_input(int descriptor, int32_t timeout_ms);

// Milliseconds from `start` to `now`, wrapped to unsigned so that a clock set
// back counts as a long wait.
inline uint32_t elapsed_ms(const time_value &start, const time_value &now) {
  int64_t ms = (static_cast<int64_t>(now.microseconds) - start.microseconds) / 1000 +
               (static_cast<int64_t>(now.seconds) - start.seconds) * 1000;
  return static_cast<uint32_t>(ms);
}
