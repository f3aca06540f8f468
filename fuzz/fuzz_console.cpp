// The console's procedures for the fuzz targets. Lines are formatted as the
// real ones are (so that every argument is read) but kept quiet unless
// PLC_FUZZ_ECHO is set in the environment, and a fatal error() jumps back to
// run_guarded() instead of ending the process.
#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "fuzz_support.h"
#include "mme/mme_layout.h"

static std::jmp_buf *landing;
static char fatal_message[512];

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

const char *last_fatal_message() { return fatal_message; }

void fuzz_check_failed(const char *condition, const char *file, int line) {
  char text[512];
  std::snprintf(text, sizeof text, "%s:%d: fuzz check failed: %s", file, line, condition);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  // Also where the sanitizers report, which libFuzzer keeps open when it
  // closes the target's own error stream.
  __sanitizer_report_error_summary(text);
  std::abort();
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
  std::memcpy(fatal_message, message, sizeof message);
  if (!landing)
    fuzz_check_failed("error() with a status outside run_guarded()", __FILE__, __LINE__);
  std::longjmp(*landing, 1);
}

void log_device(const plc_context *context, const char *format, ...) {
  if (context->flags & PLC_QUIET) return;
  char address[ADDRESS_TEXT_SIZE];
  hex_text(context->frame + SOURCE_OFFSET, ADDRESS_LENGTH, address, sizeof address);
  char message[512] = "";
  if (format && *format) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
  }
  if (echo()) std::fprintf(stderr, "%s %s %s\n", context->channel->name, address, message);
}

// Reads every byte of the range, so that a range past its buffer is caught,
// and writes nothing.
void hex_dump(const void *data, uint32_t start, uint32_t end, FILE *) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  volatile uint8_t sum = 0;
  for (uint64_t i = start; i < end; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
}

void *checked_alloc(uint32_t size) {
  void *block = std::malloc(size);
  if (!block) error(1, errno, "need %lu bytes", static_cast<unsigned long>(size));
  return block;
}
