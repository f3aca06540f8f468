/*
 * Converts hardware addresses between bytes and hexadecimal text; parsing goes through hex_digit
 * and touches the caller's address only once the whole text has matched.
 */
#include "common/common.h"

uint32_t hex_text(const uint8_t *data, uint32_t length, char *buffer, uint32_t size) {
  static const char digits[] = "0123456789ABCDEF";
  if (size == 0) return 0;
  // Each byte takes three characters, the last one's third being the terminator: size 18 holds 6
  // bytes, size 17 only 5.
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

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int parse_hardware_address(const char *text, uint8_t *address) {
  uint8_t parsed[ADDRESS_LENGTH];
  // The separator, if any, is fixed by the first pair: mixed forms are typos.
  bool colons = text[0] != '\0' && text[1] != '\0' && text[2] == ':';
  const char *p = text;
  for (int i = 0; i < ADDRESS_LENGTH; ++i) {
    if (i > 0 && colons && *p++ != ':') return -1;
    int high = hex_digit(p[0]);
    // The second character is read only after a valid first, so a text that ends early is not read
    // past its terminator.
    int low = high < 0 ? -1 : hex_digit(p[1]);
    if (low < 0) return -1;
    parsed[i] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  if (*p != '\0') return -1;
  for (int i = 0; i < ADDRESS_LENGTH; ++i) address[i] = parsed[i];
  return 0;
}
