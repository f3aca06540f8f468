// The fuzz targets' loud failure: the check and its place on the error
// stream, then an abort that libFuzzer reports with the input.
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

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
