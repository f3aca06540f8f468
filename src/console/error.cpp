// The fault line, and the end of the process that follows a fatal one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/progress.h"

void error(int status, int errnum, const char *format, ...) {
  before_error_line();
  if (program_name && *program_name) std::fprintf(stderr, "%s: ", program_name);
  if (errnum != 0) std::fprintf(stderr, "%s: ", std::strerror(errnum));
  va_list arguments;
  va_start(arguments, format);
  end_line(format, arguments);
  va_end(arguments);
  if (status != 0 && *fault_note() != '\0') std::fprintf(stderr, "%s\n", fault_note());
  std::fflush(stderr);
  if (status != 0) end_run(status);
}

void end_run(int status) { std::exit(status); }
