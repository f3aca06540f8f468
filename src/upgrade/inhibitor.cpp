// The logind inhibitor lock held while a device is in its window; see
// inhibitor.h. The one place that speaks D-Bus, through libsystemd's sd-bus:
// one connection per lock, closed once logind has answered, since the lock
// lives in the descriptor logind hands out, not in the connection.
#include "upgrade/inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"

namespace {

// How long taking the lock may hold the run up, from connecting to the
// system bus to logind's answer: a missing bus fails at once, a slow or stuck
// one costs this much per window at most.
constexpr uint64_t ANSWER_TIME_USEC = 2'000'000;

// The lock's descriptor while it is held, else -1.
int held_descriptor = -1;
// Whether the run has said that it goes on without the lock.
bool failure_told = false;

// What came of one request for the lock.
struct inhibit_answer {
  bool done = false;    // logind (or the bus on its behalf) answered
  int descriptor = -1;  // the lock, ours to close; -1 when not granted
  char reason[256] = "";
};

uint64_t monotonic_usec() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Sets the reason to `prefix` then `text`, the bus's text with control
// characters as '?', so that the line stays one line.
void set_reason(inhibit_answer *answer, const char *prefix, const char *text) {
  int length = std::snprintf(answer->reason, sizeof answer->reason, "%s%s", prefix, text);
  if (length < 0) answer->reason[0] = '\0';
  for (char *c = answer->reason; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
}

// The reply to Inhibit (or the error the bus made up for it): keeps a copy
// of the descriptor, which the reply owns, or the reason.
int on_inhibit_reply(sd_bus_message *reply, void *data, sd_bus_error *) {
  auto *answer = static_cast<inhibit_answer *>(data);
  answer->done = true;
  if (const sd_bus_error *refusal = sd_bus_message_get_error(reply)) {
    set_reason(answer, "logind: ", refusal->message ? refusal->message : refusal->name);
    return 0;
  }
  int descriptor = -1;
  int result = sd_bus_message_read(reply, "h", &descriptor);
  if (result < 0) {
    set_reason(answer, "logind's answer holds no descriptor: ", std::strerror(-result));
    return 0;
  }
  answer->descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (answer->descriptor < 0) set_reason(answer, "", std::strerror(errno));
  return 0;
}

// Asks logind for the lock on a new connection to the system bus, waiting
// ANSWER_TIME_USEC at most in all; the connection is closed before
// returning. The answer holds the descriptor or the reason.
void ask_logind(const plc_context *context, inhibit_answer *answer) {
  sd_bus *bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    set_reason(answer, "can't reach the system bus: ", std::strerror(-result));
    return;
  }
  char address[ADDRESS_TEXT_SIZE];
  hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
  char why[160];
  std::snprintf(why, sizeof why,
                "Powerline adapter %s on %s is being changed; stopping now could leave it "
                "unusable",
                address, context->channel->name ? context->channel->name : "?");
  sd_bus_set_method_call_timeout(bus, ANSWER_TIME_USEC);
  sd_bus_slot *slot = nullptr;
  result = sd_bus_call_method_async(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "Inhibit", on_inhibit_reply,
                                    answer, "ssss", "shutdown:sleep", program_name, why, "block");
  if (result < 0) set_reason(answer, "can't ask logind: ", std::strerror(-result));
  // sd_bus_call would wait for the connection to start without a limit: the
  // loop keeps one deadline for connecting, authenticating and the answer.
  uint64_t deadline = monotonic_usec() + ANSWER_TIME_USEC;
  while (result >= 0 && !answer->done) {
    result = sd_bus_process(bus, nullptr);
    if (result < 0) {
      set_reason(answer, "system bus: ", std::strerror(-result));
      break;
    }
    if (result > 0) continue;
    uint64_t now = monotonic_usec();
    if (now >= deadline) {
      set_reason(answer, "", "no answer from logind on the system bus within 2 seconds");
      break;
    }
    result = sd_bus_wait(bus, deadline - now);
    if (result == -EINTR) result = 0;  // a deferred interrupt: go on waiting
    if (result < 0) set_reason(answer, "system bus: ", std::strerror(-result));
  }
  sd_bus_slot_unref(slot);
  // Closed without flushing: a stuck bus must not hold the run.
  sd_bus_close_unref(bus);
}

}  // namespace

int inhibit_shutdown(const plc_context *context) {
  if (held_descriptor >= 0) return 0;
  inhibit_answer answer;
  ask_logind(context, &answer);
  if (answer.descriptor >= 0) {
    held_descriptor = answer.descriptor;
    return 0;
  }
  if ((context->flags & PLC_VERBOSE) && !failure_told) {
    failure_told = true;
    error(0, 0, "No shutdown inhibitor: %s", answer.reason[0] ? answer.reason : "no reason given");
  }
  return -1;
}

void release_shutdown_inhibitor() {
  if (held_descriptor < 0) return;
  close(held_descriptor);
  held_descriptor = -1;
}
