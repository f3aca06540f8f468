// The fault line, and the end of the process that follows a fatal one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/progress.h"

void error(int status, int errnum, const char *format, ...) {
  before_error_line();
  console_line line;
  line_start(&line, stderr);
  if (program_name && *program_name) line_append(&line, "%s: ", program_name);
  if (errnum != 0) line_append(&line, "%s: ", std::strerror(errnum));
  va_list arguments;
  va_start(arguments, format);
  line_append_list(&line, format, arguments);
  va_end(arguments);
  // The note goes out with its fault line, so that no other process's line
  // comes between them.
  if (status != 0 && *fault_note() != '\0') line_append(&line, "\n%s", fault_note());
  line_finish(&line);
  if (status != 0) end_run(status);
}

void end_run(int status) {
  if (status != 0) run_fault_hook();
  std::exit(status);
}
