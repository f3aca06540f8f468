/*
 * Reads the time and waits through system calls, taking up again any wait that a signal
 * interrupts.
 */
#include "channel/clock.h"

#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

int time_of_day(time_value *time) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return -1;
  time->seconds = static_cast<int32_t>(now.tv_sec);
  time->microseconds = static_cast<int32_t>(now.tv_usec);
  return 0;
}

void sleep_ms(uint32_t milliseconds) {
  struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the unslept time in `remaining`, so the next round sleeps only
  // the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int wait_for_input(int descriptor, int32_t timeout_ms) {
  struct pollfd wait = {descriptor, POLLIN, 0};
  int ready;
  while ((ready = poll(&wait, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  // POLLERR or POLLHUP alone also gives 1, leaving the caller's read to meet the error.
  return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}
