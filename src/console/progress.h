// One status line on a terminal that shows what is happening to the device at
// hand: downloads and restart waits. It rewrites itself in place and is
// erased before any other line is written, so the tool's own lines read the
// same on a terminal as in a log. Nothing of it is ever written unless it was
// turned on, which the entry does only when the error stream is a terminal
// and neither quiet nor verbose was asked for.
#pragma once

#include <cstdint>

#include "common/common.h"

// Turns the status line on or off for the rest of the run.
void progress_enable(bool enabled);

// "nicN ADDRESS downloading firmware: 45% (460/1024 KiB)", rewritten only when
// the percentage changes. `module` 1 is the firmware, 2 a PIB.
void progress_download(const plc_context *context, uint8_t module, uint32_t done, uint32_t total);

// "nicN ADDRESS waiting for the device: 3 s", rewritten only when the second
// changes.
void progress_wait(const plc_context *context, uint32_t waited_ms);

// Whether the status line was turned on for this run.
bool progress_is_enabled();

// Erases the status line if one is showing.
void progress_erase();

// Called before every line on the error stream: erases the status line and
// writes out what the output stream holds, so that when both streams go to
// one place (-e), hex dumps and lines arrive in the order they were made.
void before_error_line();

// The text of the status line for a download or a wait: the decisions above,
// kept apart from the terminal so that they can be checked directly.
int progress_download_text(char *text, int size, const char *interface, const uint8_t *peer,
                           uint8_t module, uint32_t done, uint32_t total);
int progress_wait_text(char *text, int size, const char *interface, const uint8_t *peer,
                       uint32_t waited_ms);

// What one adapter at work is doing, for the status line of a run that works
// on several at once.
enum adapter_activity : uint8_t {
  ADAPTER_BUSY = 0,         // at work, neither downloading nor waiting
  ADAPTER_DOWNLOADING = 1,  // a module going down; percent says how far
  ADAPTER_WAITING = 2,      // waiting for the adapter to come back after a restart
};

struct adapter_state {
  adapter_activity activity;
  uint8_t percent;  // of the download under way; 0 to 100
};

// The status line of the `count` adapters in `states`, in their order:
// "4 at work: 2 downloading (37%, 81%), 2 waiting for restart". Busy ones
// count in the total only; a kind with none is left out ("1 at work" alone
// when the one is busy). When the text is longer than `width` columns (0:
// no limit) or than `size` - 1 bytes, the percentages after the first few
// give way to "...", then all of them with their brackets; counts that do
// not fit even so are cut. Returns the length written, terminated; nothing
// when `size` is 0.
int progress_work_text(char *text, int size, int width, const adapter_state *states, int count);

// What a worker process reports to its parent about its adapter, as a
// record of WORKER_REPORT_SIZE bytes: every record goes into the shared
// pipe in one write far below the pipe's atomic size, so records of many
// workers never mix, and a read of whole records gives whole records.
//
//   offset  size  field
//        0     2  worker: the adapter's place in the run, from 0 (LE)
//        2     1  activity (adapter_activity)
//        3     1  percent, 0 to 100
struct worker_report {
  uint16_t worker;
  adapter_state state;
};
constexpr int WORKER_REPORT_SIZE = 4;

void encode_worker_report(const worker_report *report, uint8_t *bytes);

// Reads a record that encode_worker_report made. Returns 0; -1 when the
// activity is unknown or the percent above 100 (`report` then unchanged).
int decode_worker_report(const uint8_t *bytes, worker_report *report);

// Writes the record into `descriptor` (a pipe to the parent) in one write.
// Returns 0; -1 with errno when the write fails or is cut short.
int send_worker_report(int descriptor, const worker_report *report);

// Makes this process a worker of a parallel run: from now on downloads and
// waits are sent to `descriptor` as worker reports, each when it changes
// (and "busy" when a line is written), and nothing is drawn here.
void progress_report_to(int descriptor);

// Draws the status line of the `count` adapters at work (progress_work_text,
// fitted to the terminal's width) if the status line is on, rewriting it
// only when its text changes; erases it when `count` is 0.
void progress_show_work(const adapter_state *states, int count);
