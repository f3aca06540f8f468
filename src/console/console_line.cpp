// A line assembled in memory and written at once, so that lines from the
// several processes of one run never mix: the one writer every console line
// goes through, error()'s included.
#include <cstdarg>
#include <cstdio>

#include "console/console.h"

void line_start(console_line *line, FILE *stream) {
  line->stream = stream;
  line->length = 0;
}

// What the line holds goes out now: a line longer than its room leaves in
// pieces.
static void write_held(console_line *line) {
  std::fflush(line->stream);
  if (line->length != 0) std::fwrite(line->text, 1, line->length, line->stream);
  std::fflush(line->stream);
  line->length = 0;
}

void line_append_list(console_line *line, const char *format, va_list arguments) {
  if (!format || !*format) return;
  va_list again;
  va_copy(again, arguments);
  size_t room = sizeof line->text - line->length;
  int needed = std::vsnprintf(line->text + line->length, room, format, arguments);
  if (needed >= 0 && static_cast<size_t>(needed) < room) {
    line->length += static_cast<size_t>(needed);
  } else if (needed >= 0) {
    write_held(line);
    if (static_cast<size_t>(needed) < sizeof line->text) {
      std::vsnprintf(line->text, sizeof line->text, format, again);
      line->length = static_cast<size_t>(needed);
    } else {
      std::vfprintf(line->stream, format, again);
    }
  }
  va_end(again);
}

void line_append(console_line *line, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  line_append_list(line, format, arguments);
  va_end(arguments);
}

void line_finish(console_line *line) {
  // The newline is kept with the text even when the room is full.
  if (line->length == sizeof line->text) write_held(line);
  line->text[line->length++] = '\n';
  write_held(line);
}
