// What the fuzz targets share: a check that fails loudly, and for the option
// parser's target a guarded call that comes back when the parser ends the
// run through error().
//
// The code under test returns its faults as values, which the targets read.
// Only the option parser still ends the run where it meets a fault: its
// target links fuzz_console.cpp in place of the console's own error(), which
// jumps back into run_guarded() where the real one would end the process,
// since a fuzz target must never exit. The code between the jump and its
// landing is the parser's plain procedures, whose frames hold no objects
// with destructors, so skipping them releases nothing. Every other target
// links the real error(): a run that ended would be a crash of its own.
#pragma once

#include <cstddef>

// fuzz_console.cpp only: calls run(argument). Returns 0 when it returned, 1
// when it ended the run through error() with a non-zero status. Not
// re-entrant.
int run_guarded(void (*run)(void *), void *argument);

// Writes the failed condition and aborts, which libFuzzer reports as a crash
// with the input that caused it.
[[noreturn]] void fuzz_check_failed(const char *condition, const char *file, int line);

#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) fuzz_check_failed(#condition, __FILE__, __LINE__); \
  } while (0)
