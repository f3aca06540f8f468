// What keeps a device whole while the tool changes it: interrupts deferred
// while a device is in its window (from its backup until its new firmware is
// verified), so that Ctrl-C, a closed terminal or a kill never stops the
// device half-way. The run lock, one run at a time, is in run_lock.cpp.
#include "upgrade/run_guard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "console/console.h"
#include "console/progress.h"
#include "upgrade/inhibitor.h"

namespace {

volatile sig_atomic_t in_window = 0;
volatile sig_atomic_t interrupt_count = 0;
// In a worker of a parallel run, the status that ends it in place of the
// line "Interrupted"; -1 in a run of one process.
int worker_stop_status = -1;

// Written by the signal handler with one write(2) each, so they are made up
// whole when the window opens.
char first_line[160];
int first_line_length = 0;
char second_line[512];
int second_line_length = 0;

void on_interrupt(int signal_number) {
  if (!in_window) {
    // Outside a window nothing is half-done: the run ends as the signal
    // would have ended it.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  int saved = errno;
  if (interrupt_count == 0) {
    interrupt_count = 1;
    (void)!write(STDERR_FILENO, first_line, static_cast<size_t>(first_line_length));
  } else {
    (void)!write(STDERR_FILENO, second_line, static_cast<size_t>(second_line_length));
    _exit(1);
  }
  errno = saved;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : INTERRUPTING_SIGNALS) sigaddset(&action.sa_mask, signal_number);
  // Interrupted waits and reads start again: the device at hand goes on.
  action.sa_flags = SA_RESTART;
  for (int signal_number : INTERRUPTING_SIGNALS) sigaction(signal_number, &action, nullptr);
  // A closed output stream (plc-upgrade -v | head) must not kill the run in
  // the middle of a device: writes to it fail instead, and the run ends
  // after the device at hand.
  ::signal(SIGPIPE, SIG_IGN);
}

void window_open(const plc_context *context, const char *left_as) {
  char address[ADDRESS_TEXT_SIZE];
  hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
  // On a terminal the status line may be showing: the line starts over it.
  const char *erase = progress_is_enabled() ? "\r\033[K" : "";
  int length = std::snprintf(first_line, sizeof first_line,
                             "%s%s %s Interrupted: finishing this device first\n", erase,
                             context->channel->name, address);
  first_line_length = length < 0 ? 0 : std::min(length, static_cast<int>(sizeof first_line) - 1);
  length = std::snprintf(second_line, sizeof second_line, "%s%s: %s %s Interrupted again: %s\n",
                         erase, program_name, context->channel->name, address, left_as);
  second_line_length = length < 0 ? 0 : std::min(length, static_cast<int>(sizeof second_line) - 1);
  in_window = 1;
  inhibit_shutdown(context);
}

void window_close() {
  release_shutdown_inhibitor();
  in_window = 0;
  end_run_if_interrupted();
}

bool output_stream_broken() { return std::fflush(stdout) != 0 || std::ferror(stdout); }

void end_run_if_interrupted() {
  // A broken output stream counts as an interrupt: the user has gone.
  if (interrupt_count == 0 && !output_stream_broken()) return;
  if (worker_stop_status != -1) end_run(worker_stop_status);
  error(1, 0, "Interrupted");
}

void run_as_worker(int stop_status) {
  worker_stop_status = stop_status;
  interrupt_count = 0;
  in_window = 0;
  install_interrupt_handlers();
}
