// The benchmarks' end of a fatal line, linked in place of the console's own.
// A failed exchange ends the tool's run through error(1, ...); on a machine
// shared with other work a stall of 50 ms (the read time limit) happens now
// and then, and the benchmark then counts the round as lost and goes on.
#include "bench_console.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

std::jmp_buf *round_lost = nullptr;
char lost_line[256];

void error(int status, int errnum, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(lost_line, sizeof lost_line, format, arguments);
  va_end(arguments);
  if (status != 0 && round_lost) std::longjmp(*round_lost, 1);
  std::fprintf(stderr, "%s: %s%s%s\n", program_name, errnum ? std::strerror(errnum) : "",
               errnum ? ": " : "", lost_line);
  if (status != 0) std::exit(status);
}

void end_run(int status) {
  lost_line[0] = '\0';
  if (round_lost) std::longjmp(*round_lost, 1);
  std::exit(status);
}
