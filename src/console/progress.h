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
