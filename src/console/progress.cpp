#include "console/progress.h"

#include <cstdio>

static bool enabled;
static bool showing;
static int last_value = -1;  // the percentage or second last shown

void progress_enable(bool on) {
  enabled = on;
  showing = false;
  last_value = -1;
}

bool progress_is_enabled() { return enabled; }

int progress_download_text(char *text, int size, const char *interface, const uint8_t *peer,
                           uint8_t module, uint32_t done, uint32_t total) {
  char address[ADDRESS_TEXT_SIZE];
  hex_text(peer, ADDRESS_LENGTH, address, sizeof address);
  unsigned percent = total ? static_cast<unsigned>(static_cast<uint64_t>(done) * 100 / total) : 100;
  return std::snprintf(text, static_cast<size_t>(size), "%s %s downloading %s: %u%% (%u/%u KiB)",
                       interface, address, module == 1 ? "firmware" : "PIB", percent,
                       (done + 1023) / 1024, (total + 1023) / 1024);
}

int progress_wait_text(char *text, int size, const char *interface, const uint8_t *peer,
                       uint32_t waited_ms) {
  char address[ADDRESS_TEXT_SIZE];
  hex_text(peer, ADDRESS_LENGTH, address, sizeof address);
  return std::snprintf(text, static_cast<size_t>(size), "%s %s waiting for the device: %u s",
                       interface, address, waited_ms / 1000);
}

// Carriage return, the text, then erase to the end of the line: the line is
// rewritten in place, whatever was longer before.
static void show(const char *text) {
  std::fprintf(stderr, "\r%s\033[K", text);
  std::fflush(stderr);
  showing = true;
}

void progress_download(const plc_context *context, uint8_t module, uint32_t done, uint32_t total) {
  if (!enabled) return;
  int percent = total ? static_cast<int>(static_cast<uint64_t>(done) * 100 / total) : 100;
  if (showing && percent == last_value) return;
  last_value = percent;
  char text[160];
  progress_download_text(text, sizeof text, context->channel->name, context->channel->peer, module,
                         done, total);
  show(text);
}

void progress_wait(const plc_context *context, uint32_t waited_ms) {
  if (!enabled) return;
  int seconds = static_cast<int>(waited_ms / 1000);
  if (showing && seconds == last_value) return;
  last_value = seconds;
  char text[160];
  progress_wait_text(text, sizeof text, context->channel->name, context->channel->peer, waited_ms);
  show(text);
}

void progress_erase() {
  if (!showing) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  showing = false;
  last_value = -1;
}

void before_error_line() {
  progress_erase();
  std::fflush(stdout);
}
