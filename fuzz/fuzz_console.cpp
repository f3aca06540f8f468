// The end of a fatal line for the one fuzz target whose code under test
// still ends the run through error(), the option parser's, linked in place
// of the console's own: error() formats its line as the real one does (so
// that every argument is read), writes it only when PLC_FUZZ_ECHO is set in
// the environment, and jumps back to run_guarded() instead of ending the
// process, as end_run() does. Every other console line is the real one.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "fuzz_support.h"

static std::jmp_buf *landing;

static bool echo() {
  static const bool wanted = std::getenv("PLC_FUZZ_ECHO") != nullptr;
  return wanted;
}

int run_guarded(void (*run)(void *), void *argument) {
  std::jmp_buf here;
  if (setjmp(here) != 0) {
    landing = nullptr;
    return 1;
  }
  landing = &here;
  run(argument);
  landing = nullptr;
  return 0;
}

void error(int status, int errnum, const char *format, ...) {
  char message[512] = "";
  if (format && *format) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
  }
  const char *name = program_name && *program_name ? program_name : "";
  const char *reason = errnum != 0 ? std::strerror(errnum) : "";
  if (echo())
    std::fprintf(stderr, "%s%s%s%s%s\n", name, *name ? ": " : "", reason, *reason ? ": " : "",
                 message);
  if (status == 0) return;
  if (!landing)
    fuzz_check_failed("error() with a status outside run_guarded()", __FILE__, __LINE__);
  std::longjmp(*landing, 1);
}

void end_run(int) {
  if (!landing) fuzz_check_failed("end_run() outside run_guarded()", __FILE__, __LINE__);
  std::longjmp(*landing, 1);
}
