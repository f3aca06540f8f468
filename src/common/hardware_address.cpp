#include "common/common.h"

uint32_t hex_text(const uint8_t *data, uint32_t length, char *buffer, uint32_t size) {
  static const char digits[] = "0123456789ABCDEF";
  if (size == 0) return 0;
  uint32_t count = length < size / 3 ? length : size / 3;
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) buffer[written++] = ':';
    buffer[written++] = digits[data[i] >> 4];
    buffer[written++] = digits[data[i] & 0x0F];
  }
  buffer[written] = '\0';
  return written;
}
