// A fault: what ended a piece of work, as a value its caller receives.
// Nothing below the programs' entries ends the process: a procedure that
// meets a fault returns it, its callers pass it up unchanged, and the entry
// writes its line and ends with its status.
#pragma once

#include <cstdint>
#include <string>

#include "common/common.h"

struct [[nodiscard]] fault {
  int status = 0;         // the exit status it ends the run with; 0: no fault
  int errnum = 0;         // the error number whose text goes before the line; 0: none
  std::string line;       // the message, as it follows "program: " and that text
  std::string next_line;  // a line of its own after it, when not empty: what the
                          // message alone would not tell
  bool has_adapter = false;
  uint8_t adapter[ADDRESS_LENGTH] = {};  // the adapter it concerns, when it has one
};

// No fault.
inline fault fault_ok() { return {}; }

// A fault with `status`, `errnum` and the formatted line, about no adapter.
fault make_fault(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// `failure` with the adapter at `address` noted as the one it concerns.
fault fault_about(fault failure, const uint8_t *address);
