// What guards a run that sends frames: one run at a time (the run lock), and
// no adapter left half-way by a signal (each adapter's window, which also
// holds the shutdown inhibitor, upgrade/inhibitor.h).
//
//   run_guard.cpp    all of it
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "common/common.h"

// The signals that end a run from outside: Ctrl-C, kill, a closed terminal.
constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Defers SIGINT, SIGTERM and SIGHUP while a device is in its window and
// ignores SIGPIPE for the whole run. Outside a window those signals end the
// run as they would have. In a window the first writes "nicN ADDRESS
// Interrupted: finishing this device first" and lets the device finish; a
// second ends the run at once with a line naming the device's backup.
void install_interrupt_handlers();
// The device at the channel's peer enters its window. `left_as` ends the line
// of a second interrupt: how the device is left and how to finish it. The
// window holds the shutdown inhibitor (upgrade/inhibitor.h) where it can.
void window_open(const plc_context *context, const char *left_as);
// The device is verified: the window closes, its inhibitor is released, and
// the run ends with "Interrupted" if an interrupt came in it or the output
// stream broke.
void window_close();
// Ends the run with "Interrupted" if an interrupt is pending or the output
// stream broke.
void end_run_if_interrupted();
// Whether the output stream can no longer be written (a closed pipe).
bool output_stream_broken();
// Makes this process one worker of a parallel run: it takes interrupts as a
// run does, but where the run would end with "Interrupted" it ends with
// `stop_status` and no line, for the parent says it once for all.
void run_as_worker(int stop_status);
// Binds the abstract UNIX socket `name`, which the kernel releases when the
// process ends, and listens on it; returns its descriptor, or -1 with errno
// (EADDRINUSE when another process holds it).
int take_run_lock(const char *name);
// The process id and user of the process that holds `name`, as the kernel
// recorded them when it began to listen; 0, or -1 when it cannot be told
// (the holder does not listen).
int run_lock_holder(const char *name, pid_t *pid, uid_t *uid);
// The lock every program that sends frames takes.
constexpr char RUN_LOCK_NAME[] = "plc-upgrade";
// What a run that sends frames does before it opens any interface: takes
// RUN_LOCK_NAME, ending the run when another process holds it with "Another
// plc-upgrade or plcctl is running (pid N, user NAME)", or "The run lock is
// taken, by a process that cannot be named" (or "Can't take the run lock"
// with errno), then installs the interrupt handlers.
void guard_run();
