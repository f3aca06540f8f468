// What guards a run that sends frames: one run at a time (the run lock), and
// no adapter left half-way by a signal (each adapter's window, which also
// holds the shutdown inhibitor, upgrade/inhibitor.h).
//
//   run_guard.cpp    the interrupts and the windows
//   run_lock.cpp     the run lock
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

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

// The run lock. Its holder is the run's own process and every process it
// forks; the kernel lets go of it when the last of them ends, however it
// ends. It has two parts:
//   - RUN_LOCK_FILE in the state directory (state.h), which only those who
//     may write that folder can open: the lock itself. Its byte 0 carries an
//     open file description lock, shared with the run's forked processes;
//     its byte 1 a record lock of the run's own process, whose pid the kernel
//     tells any process that asks (F_GETLK), without waiting on the holder.
//   - RUN_LOCK_NAME, a name in the network namespace's abstract UNIX socket
//     namespace, bound and never listened on: the signal that covers two runs
//     with different state directories in one network namespace. Anyone may
//     bind that name, so it is believed only when the socket's owner (the
//     user who made it, as the kernel recorded it) is root or this run's own
//     user, who owns or shares the state directory. Nobody ever connects to
//     it: the kernel lists the socket and its owner, and the processes'
//     descriptors show which process holds it.
constexpr char RUN_LOCK_FILE[] = "run.lock";
constexpr char RUN_LOCK_NAME[] = "plc-upgrade";

// How taking the run lock ended.
struct run_lock_outcome {
  int status = 0;       // 0: this process holds the lock; 1: the run may not go on
  std::string line;     // when status is 1, the fault line, without program name
  std::string ignored;  // when not "", a line to write before going on: the
                        // name is held by someone who may not steer a run
};

// Takes the run lock of the state directory held and RUN_LOCK_NAME, waiting
// on nothing. A refused run's line names the holder, "Another plc-upgrade or
// plcctl is running (pid N, user NAME)", or "The run lock is taken, by a
// process that cannot be named" when none can be seen; "Can't take the run
// lock: ..." with the reason. A name held by someone else gives "Ignoring a
// run lock held by user NAME (pid N)" (or "... by a process that cannot be
// named") in `ignored`, and the run goes on without the name. Where this
// process may not see the holder's descriptors (a run that is not root), N
// is "unknown".
run_lock_outcome take_run_lock();

// What a run that sends frames does before it opens any interface, once the
// state directory is held: take_run_lock, then, when it is taken, installs
// the interrupt handlers.
run_lock_outcome guard_run();
