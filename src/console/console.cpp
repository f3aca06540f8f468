// The console lines: per-device lines, each assembled and written at once,
// and frame dumps.
#include "console/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ethernet.h"
#include "console/progress.h"

static void start_device_line(console_line *line, FILE *stream, const char *interface,
                              const uint8_t *address) {
  before_error_line();
  char text[ADDRESS_TEXT_SIZE];
  hex_text(address, ADDRESS_LENGTH, text, sizeof text);
  line_start(line, stream);
  line_append(line, "%s %s ", interface, text);
}

void device_line_prefix(console_line *line, const plc_context *context) {
  start_device_line(line, stderr, context->channel->name, context->frame + SOURCE_OFFSET);
}

void print_peer_line(const plc_context *context, const char *format, ...) {
  console_line line;
  start_device_line(&line, stdout, context->channel->name, context->channel->peer);
  va_list arguments;
  va_start(arguments, format);
  line_append_list(&line, format, arguments);
  va_end(arguments);
  line_finish(&line);
}

void peer_error(int status, int errnum, const plc_context *context, const char *format, ...) {
  char address[ADDRESS_TEXT_SIZE];
  hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
  // Room for a message that names a file by its full path, escaped.
  char message[10240];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  error(status, errnum, "%s %s %s", context->channel->name, address, message);
}

void log_device(const plc_context *context, const char *format, ...) {
  if (context->flags & PLC_QUIET) return;
  console_line line;
  device_line_prefix(&line, context);
  va_list arguments;
  va_start(arguments, format);
  line_append_list(&line, format, arguments);
  va_end(arguments);
  line_finish(&line);
}

std::string link_down_line(const char *label) {
  std::string line = program_name && *program_name ? std::string(program_name) + ": " : "";
  return line + label + ": " + std::strerror(ENETDOWN) + "\n";
}

void report_link_down(const char *label) {
  // The labels told so far; a run has a handful of interfaces.
  static std::vector<std::string> told;
  if (std::find(told.begin(), told.end(), label) != told.end()) return;
  told.push_back(label);
  int saved = errno;
  error(0, 0, "%s: %s", label, std::strerror(ENETDOWN));
  errno = saved;
}

const char *escape_text(const char *text, char *buffer, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  if (size == 0) return buffer;
  size_t used = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    // Only printable ASCII goes out as it is: bytes from 0x80 up include the
    // 8-bit controls (0x9B starts an escape sequence as ESC [ does) and
    // whatever a terminal's encoding makes of them.
    bool plain = *p >= 0x20 && *p < 0x7F && *p != '\\';
    size_t needed = plain ? 1 : 4;
    if (used + needed >= size) break;
    if (plain) {
      buffer[used++] = static_cast<char>(*p);
    } else {
      buffer[used++] = '\\';
      buffer[used++] = 'x';
      buffer[used++] = digits[*p >> 4];
      buffer[used++] = digits[*p & 0x0F];
    }
  }
  buffer[used] = '\0';
  return buffer;
}

void hex_dump(const void *data, uint32_t start, uint32_t end, FILE *stream) {
  static const char digits[] = "0123456789ABCDEF";
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // One whole line is built before it is written: 8 + 1 + 48 + 16 + 1 characters.
  char line[75];
  // A range that holds no byte gives no row at all, even when start is not at
  // a row's beginning.
  if (start >= end) end = start = 0;
  for (uint64_t row = start & ~15u; row < end; row += 16) {
    char *p = line;
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = digits[(row >> shift) & 0x0F];
    *p++ = ' ';
    for (uint64_t i = row; i < row + 16; ++i) {
      if (i < start || i >= end) {
        *p++ = ' ', *p++ = ' ', *p++ = ' ';
      } else {
        *p++ = digits[bytes[i] >> 4], *p++ = digits[bytes[i] & 0x0F], *p++ = ' ';
      }
    }
    for (uint64_t i = row; i < row + 16; ++i) {
      if (i < start || i >= end)
        *p++ = ' ';
      else
        *p++ = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
    }
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(p - line), stream);
  }
  std::fputc('\n', stream);
}

void *checked_alloc(uint32_t size) {
  void *block = std::malloc(size);
  if (!block) error(1, errno, "need %lu bytes", static_cast<unsigned long>(size));
  return block;
}
