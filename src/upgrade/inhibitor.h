// The host waits for a device in its window: while one is between its backup
// and its verification, the run holds a logind inhibitor lock on
// "shutdown:sleep" in "block" mode, taken through the system bus, so that a
// shutdown, reboot or suspend asked for meanwhile is refused (or waits for
// root's override) instead of cutting the device off half-way.
#pragma once

#include "common/common.h"

// Takes the lock for the device at the channel's peer, unless this process
// already holds it: calls org.freedesktop.login1.Manager.Inhibit on the
// system bus ($DBUS_SYSTEM_BUS_ADDRESS when set and the process is not
// privileged by its file, otherwise the standard socket), with who = the
// program's name and why naming the device, and keeps the descriptor it
// returns, close-on-exec. Waits 2 seconds at most, connection included.
// Returns 0 once the lock is held; -1 when there is no system bus, no logind,
// a refusal or no answer in time: the run goes on without the lock, and with
// PLC_VERBOSE in context->flags the first such failure of the process is told
// in one line on the error stream, "No shutdown inhibitor: REASON" (control
// characters of the bus's text shown as '?'). Nothing else is written, and no
// failure ends the run.
int inhibit_shutdown(const plc_context *context);

// Closes the lock's descriptor, which releases the lock; nothing when none is
// held. The kernel closes it as well when the process ends, however it ends.
void release_shutdown_inhibitor();
