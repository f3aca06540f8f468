// Where the benchmarks' error() goes back to instead of ending the process.
#pragma once

#include <csetjmp>

// Set while a round may be lost: a fatal error() jumps here. Null otherwise,
// and error() then ends the process as the console's own does.
extern std::jmp_buf *round_lost;
// The last line error() formatted.
extern char lost_line[256];
