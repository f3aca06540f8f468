// The console lines every layer writes: faults, per-device lines, frame
// dumps; and the allocation that ends the run when memory runs out. The status
// line is in progress.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/common.h"

// The name that starts every fault line: the program's base name, set by
// whoever reads the command line.
extern const char *program_name;

// Writes one line on the error stream: "program: ", the error number's text
// and ": " when errnum is not 0, the message, "\n". When `status` is not 0,
// writes the fault note (see set_fault_note) if one is set, flushes, and ends
// the process with `status`. Programs and tests link the
// library that ends the process; fuzz targets and benchmarks link their own
// in its place, which may come back instead.
void error(int status, int errnum, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Ends the process with `status` and no line: for a fault that a quiet run
// does not write. Linked from the same library as error() and replaced with
// it, so that whatever replaces error() catches this end too.
[[noreturn]] void end_run(int status);

// The room of one line: a write of at most this many bytes into a pipe
// reaches the reader whole, never mixed with another process's write.
constexpr size_t CONSOLE_LINE_SIZE = 4096;

// A line assembled in memory, so that it goes out in one write however many
// pieces it is made of: processes that share a stream never mix their lines.
struct console_line {
  FILE *stream;
  size_t length;  // bytes held in text, not terminated
  char text[CONSOLE_LINE_SIZE];
};

// Starts an empty line for `stream`.
void line_start(console_line *line, FILE *stream);

// Adds the formatted text to the line; a null or empty format adds nothing.
// A line that outgrows CONSOLE_LINE_SIZE is written out in pieces, still
// whole in its bytes, since no single write could keep it together anyway.
void line_append(console_line *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void line_append_list(console_line *line, const char *format, va_list arguments);

// Adds "\n" and writes the line with one fwrite after writing out what the
// stream held, then flushes: on an unbuffered stream (the error stream) and
// on a buffered one just emptied alike, one write(2). A failed write sets
// the stream's error flag, as any other output to it does.
void line_finish(console_line *line);

// Starts a line about the device in context->frame on the error stream:
// erases the status line, writes out the output stream, then starts `line`
// with "nicN AA:BB:CC:DD:EE:FF " and the frame's source address.
void device_line_prefix(console_line *line, const plc_context *context);

// A line that error() writes after the fault line of any fault that ends the
// run, until it is set to null: what a person needs to know about the device
// that the fault left half-way. `line` is copied (without its newline);
// null or "" clears it.
void set_fault_note(const char *line);
// The fault note set, or "".
const char *fault_note();

// A procedure that end_run calls once before a fault ends the process (any
// status but 0), until it is set to null: for a layer above to keep its own
// record of the fault (the upgrade's history). It is cleared before it runs.
void set_fault_hook(void (*hook)());
// Runs the fault hook, if one is set, and clears it.
void run_fault_hook();

// Writes "nicN AA:BB:CC:DD:EE:FF message\n" on the error stream, the address
// being the source of the frame in context->frame. Nothing when quiet.
void log_device(const plc_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A fault line about the device the channel works on: error(status,
// errnum, ...) with "NAME AA:BB:CC:DD:EE:FF " (the channel's label and its
// peer) before the message, so that the line names the adapter whatever the
// frame holds. Ends the process with `status` when it is not 0.
void peer_error(int status, int errnum, const plc_context *context, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes "NAME AA:BB:CC:DD:EE:FF message\n" on the output stream, the
// channel's label and its peer's address, whatever the frame holds: a
// command's result about the device it works on. Erases the status line
// first; flushes after.
void print_peer_line(const plc_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The line a link gone down gets, as it goes out on the error stream:
// "program: LABEL: Network is down\n", LABEL the interface's label.
std::string link_down_line(const char *label);

// Writes link_down_line(label) the first time this process calls it for
// `label`, and nothing after: the adapters behind one interface all fail
// when its link goes down, and the interface is named once, before their
// own lines. Leaves errno as it was.
void report_link_down(const char *label);

// Copies `text` into `buffer` (`size` bytes, terminated; cut short when it
// does not fit) with every byte that is not printable ASCII (below 0x20,
// 0x7F, 0x80 and up) and every backslash written as "\xNN": a name or a
// version text from outside then never moves the cursor, starts a line or
// passes for another, whatever the terminal's encoding. Returns `buffer`.
const char *escape_text(const char *text, char *buffer, size_t size);

// Writes rows of 16 bytes covering [start, end) of `data` on `stream`, each
// with an 8-digit offset, hex bytes and printable characters, then an empty
// line.
void hex_dump(const void *data, uint32_t start, uint32_t end, FILE *stream);

// Allocates `size` bytes (not cleared); ends the run with "need %lu bytes" on
// failure, so it never returns none.
void *checked_alloc(uint32_t size);
