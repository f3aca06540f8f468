/*
 * Turns the confirm in the context's frame into one line: the device prefix, the status text and
 * code when the status is not 0, then the caller's message.
 */
#include <cstdarg>
#include <cstdio>

#include "console/console.h"
#include "mme/mme.h"

static int status_offset(uint16_t mmtype) {
  switch (mmtype) {
    case 0xA0C1:
    case 0xA0C5:
    case 0xA0C9:
    case 0xA0CD:
      return LINK_STATUS_OFFSET;
    default:
      return STATUS_OFFSET;
  }
}

void device_error(const plc_context *context, const char *format, ...) {
  if (context->flags & PLC_QUIET) return;
  const uint8_t *frame = context->frame;
  console_line line;
  device_line_prefix(&line, context);
  // The type is read first because it decides which offset holds the status.
  uint16_t mmtype = get_le16(frame, MMTYPE_OFFSET);
  uint8_t status = frame[status_offset(mmtype)];
  if (status != 0) line_append(&line, "%s (0x%02X): ", status_text(mmtype, status), status);
  va_list arguments;
  va_start(arguments, format);
  line_append_list(&line, format, arguments);
  va_end(arguments);
  line_finish(&line);
}
