// The command-line front end: the option parser with its built-in help and
// version, and the console lines every subsystem writes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/common.h"

// The parser's process-wide state; a call that finds option_index at 0 or 1
// starts a fresh parse.
extern int option_index;
extern char *option_operand;
extern int option_letter;
extern int option_error_status;
extern int scan_index;
extern char *next_letter;
extern const char *program_name;

// The tool's option table: option string, operand synopsis, purpose, then one
// row per described option; null-terminated.
extern const char *const option_vector[];

// Returns the next option letter, or -1 when the options are done (words run
// out, "--", or an unknown long word). Reorders argv's entries in place so that
// option words come first. Prints help or version and exits 0 for -?, --help,
// -!, --version. An unknown letter or missing operand ends the run through
// error(option_error_status, ...) when that is not 0, else yields '?' (or ':').
int parse_option(int argc, char **argv, const char *const vector[]);

void print_help(const char *const vector[]);
void print_version();

// Writes one line on the error stream: "program: ", the error number's text
// and ": " when errnum is not 0, the message, "\n". Flushes, then ends the
// process with `status` when it is not 0.
void error(int status, int errnum, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Writes "nicN AA:BB:CC:DD:EE:FF message\n" on the error stream, the address
// being the source of the frame in context->frame. Nothing when quiet.
void log_device(const plc_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes rows of 16 bytes covering [start, end) of `data` on `stream`, each
// with an 8-digit offset, hex bytes and printable characters, then an empty
// line.
void hex_dump(const void *data, uint32_t start, uint32_t end, FILE *stream);

// Allocates `size` bytes (not cleared); ends the run with "need %lu bytes" on
// failure, so it never returns none.
void *checked_alloc(uint32_t size);

// The entry's whole run, from the argument vector to the exit status; main
// only calls this.
int plc_upgrade_main(int argc, char **argv);
