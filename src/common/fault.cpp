/*
 * Builds fault values, formatting the message to its exact length, and notes the adapter's address
 * on a copy of one.
 */
#include "common/fault.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

fault make_fault(int status, int errnum, const char *format, ...) {
  fault made;
  made.status = status;
  made.errnum = errnum;
  va_list arguments;
  va_start(arguments, format);
  // Measuring uses up the first argument list, so the second pass needs its own copy.
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    // The whole line, however long: a path named in it is kept to its end.
    made.line.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(made.line.data(), made.line.size(), format, again);
    // Drops the terminator that vsnprintf wrote, so size() counts text alone.
    made.line.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return made;
}

fault fault_about(fault failure, const uint8_t *address) {
  failure.has_adapter = true;
  std::memcpy(failure.adapter, address, ADDRESS_LENGTH);
  return failure;
}
