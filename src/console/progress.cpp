/*
 * Keeps one status line on the error stream, or, in a worker process, sends the same events to the
 * parent as small records. progress_download and progress_wait choose by report_descriptor: once
 * it is set they only report, whatever enabled says. Otherwise showing and last_value let a call
 * that would change nothing return early. A run with several adapters hands their states to
 * progress_show_work, which fits the text to the terminal. progress_erase has to come before other
 * output, or that output would run into the status line.
 */
#include "console/progress.h"

#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

static bool enabled;
static bool showing;
static int last_value = -1;  // the percentage or second last shown

// Clearing showing makes the next call draw whatever its value; -1 equals no percentage or second.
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
  // The product is taken in 64 bits because done * 100 passes 32 bits above about 42 million
  // bytes. A total of 0 counts as 100%, which also avoids dividing by zero.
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

// In a worker of a parallel run: where its reports go, and the last sent.
static int report_descriptor = -1;
static adapter_state reported = {ADAPTER_BUSY, 0};

void progress_report_to(int descriptor) {
  report_descriptor = descriptor;
  enabled = false;
  showing = false;
  reported = {ADAPTER_BUSY, 0};
}

// Sends what the adapter is doing now, when it changed: the parent draws.
static void report(adapter_activity activity, int percent) {
  adapter_state now = {activity, static_cast<uint8_t>(std::clamp(percent, 0, 100))};
  if (now.activity == reported.activity && now.percent == reported.percent) return;
  // Stored before the send, so a report that fails is not repeated: the parent hears again at the
  // next change.
  reported = now;
  worker_report record = {0, now};
  // A parent that is gone or slow loses a report, never the adapter's work.
  (void)send_worker_report(report_descriptor, &record);
}

void progress_download(const plc_context *context, uint8_t module, uint32_t done, uint32_t total) {
  int percent = total ? static_cast<int>(static_cast<uint64_t>(done) * 100 / total) : 100;
  if (report_descriptor != -1) return report(ADAPTER_DOWNLOADING, percent);
  if (!enabled) return;
  if (showing && percent == last_value) return;
  last_value = percent;
  char text[160];
  progress_download_text(text, sizeof text, context->channel->name, context->channel->peer, module,
                         done, total);
  show(text);
}

void progress_wait(const plc_context *context, uint32_t waited_ms) {
  if (report_descriptor != -1) return report(ADAPTER_WAITING, 0);
  if (!enabled) return;
  int seconds = static_cast<int>(waited_ms / 1000);
  if (showing && seconds == last_value) return;
  last_value = seconds;
  char text[160];
  progress_wait_text(text, sizeof text, context->channel->name, context->channel->peer, waited_ms);
  show(text);
}

void progress_show_work(const adapter_state *states, int count) {
  if (!enabled) return;
  static char last[256];
  winsize size = {};
  int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  char text[256];
  // The line must never wrap, or erasing it would leave its first part.
  progress_work_text(text, sizeof text, width > 1 ? width - 1 : 0, states, count);
  // The text in last outlives an erase, so showing is tested too: the same text must be drawn
  // again once the line is gone.
  if (showing && std::strcmp(text, last) == 0) return;
  std::memcpy(last, text, sizeof last);
  if (count == 0) {
    progress_erase();
    return;
  }
  show(text);
}

void progress_erase() {
  // A worker about to print a line is reported busy first. The next download or wait then differs
  // from reported and is sent even at an unchanged percentage.
  if (report_descriptor != -1 && reported.activity != ADAPTER_BUSY) report(ADAPTER_BUSY, 0);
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

// The whole line with the first `shown` percentages of the downloads; the
// length it needs, which may exceed `size`.
static int work_text_showing(char *text, size_t size, const adapter_state *states, int count,
                             int shown) {
  int downloading = 0, waiting = 0;
  for (int i = 0; i < count; ++i) {
    downloading += states[i].activity == ADAPTER_DOWNLOADING;
    waiting += states[i].activity == ADAPTER_WAITING;
  }
  size_t used = 0;
  auto add = [&](const char *format, int value) {
    // snprintf returns the length it needed even when nothing more fits, so used can grow past
    // size and give the full length, while the min keeps the pointer and the remaining room within
    // the buffer.
    int needed =
        std::snprintf(text + std::min(used, size), size - std::min(used, size), format, value);
    used += static_cast<size_t>(needed);
  };
  add("%d at work", count);
  if (downloading != 0) {
    add(": %d downloading", downloading);
    int listed = 0;
    for (int i = 0; i < count && listed < shown; ++i) {
      if (states[i].activity != ADAPTER_DOWNLOADING) continue;
      add(listed == 0 ? " (%u%%" : ", %u%%", std::min<int>(states[i].percent, 100));
      ++listed;
    }
    // With 5 downloading and 2 shown the list reads (37%, 81%, ...). With shown at 0 no bracket
    // was opened, so none is closed.
    if (listed != 0) add(listed < downloading ? ", ...)" : ")", 0);
  }
  if (waiting != 0)
    add(downloading != 0 ? ", %d waiting for restart" : ": %d waiting for restart", waiting);
  return static_cast<int>(used);
}

int progress_work_text(char *text, int size, int width, const adapter_state *states, int count) {
  if (size <= 0) return 0;
  int limit = size - 1;
  if (width > 0 && width < limit) limit = width;
  char whole[1024];
  int downloading = 0;
  for (int i = 0; i < count; ++i) downloading += states[i].activity == ADAPTER_DOWNLOADING;
  // Drops one percentage at a time from the end until the line fits. With downloads at 37% and 81%
  // and two adapters waiting, the full line takes 58 bytes, one percentage with the dots also 58,
  // and none 47, so a limit of 50 keeps the third try.
  for (int shown = downloading; shown >= 0; --shown) {
    int length = work_text_showing(whole, sizeof whole, states, count, shown);
    if (length <= limit && length < static_cast<int>(sizeof whole)) {
      std::memcpy(text, whole, static_cast<size_t>(length) + 1);
      return length;
    }
  }
  // Even the bare counts are too long here, so they are cut at limit, which leaves room for the
  // terminator.
  int length = std::min(work_text_showing(whole, sizeof whole, states, count, 0), limit);
  length = std::min(length, static_cast<int>(sizeof whole) - 1);
  std::memcpy(text, whole, static_cast<size_t>(length));
  text[length] = '\0';
  return length;
}

void encode_worker_report(const worker_report *report, uint8_t *bytes) {
  put_le16(bytes, 0, report->worker);
  bytes[2] = report->state.activity;
  bytes[3] = report->state.percent;
}

int decode_worker_report(const uint8_t *bytes, worker_report *report) {
  // Both bytes are checked before anything is stored, since the cast below checks nothing itself
  // and report must stay unchanged on failure.
  if (bytes[2] > ADAPTER_WAITING || bytes[3] > 100) return -1;
  report->worker = get_le16(bytes, 0);
  report->state.activity = static_cast<adapter_activity>(bytes[2]);
  report->state.percent = bytes[3];
  return 0;
}

int send_worker_report(int descriptor, const worker_report *report) {
  static_assert(WORKER_REPORT_SIZE <= PIPE_BUF, "a report must be one atomic write");
  uint8_t bytes[WORKER_REPORT_SIZE];
  encode_worker_report(report, bytes);
  ssize_t written;
  do {
    written = write(descriptor, bytes, sizeof bytes);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(sizeof bytes)) return 0;
  // A short write does not set errno, so EIO is stored for the caller to read.
  if (written >= 0) errno = EIO;
  return -1;
}
