// The benchmarks' capture library: the real one, with a note of the
// monotonic time and the message type of every frame the tool sends. Linked
// into exchange_bench, which reads the notes to time each chunk of a download
// from outside write_module; and loaded into plc-upgrade with LD_PRELOAD by
// upgrade_bench, where at exit it writes them to the file named by
// PLC_SEND_LOG, one "microseconds mmtype" line per frame and an "exit
// microseconds" line last. The notes cost a clock read per frame; the frames
// themselves go out unchanged.
#include "send_log.h"

#include <dlfcn.h>
#include <pcap.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int MAX_FRAMES = 1 << 20;

sent_frame *notes = nullptr;
int count = 0;

double now_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

using send_function = int (*)(pcap_t *, const u_char *, int);

__attribute__((destructor)) void write_log() {
  const char *path = std::getenv("PLC_SEND_LOG");
  if (!path) return;
  FILE *log = std::fopen(path, "w");
  if (!log) return;
  for (int i = 0; i < count; ++i)
    std::fprintf(log, "%.1f %04x\n", notes[i].time_us, notes[i].mmtype);
  std::fprintf(log, "exit %.1f\n", now_us());
  std::fclose(log);
}

}  // namespace

extern "C" int pcap_sendpacket(pcap_t *handle, const u_char *frame, int length) {
  static send_function real = reinterpret_cast<send_function>(dlsym(RTLD_NEXT, "pcap_sendpacket"));
  if (!notes) notes = static_cast<sent_frame *>(std::calloc(MAX_FRAMES, sizeof(sent_frame)));
  if (notes && count < MAX_FRAMES && length >= 17)
    notes[count++] = {now_us(), static_cast<unsigned>(frame[15] | frame[16] << 8)};
  return real(handle, frame, length);
}

const sent_frame *sent_frames(int *frame_count) {
  *frame_count = count;
  return notes;
}

void forget_sent_frames() { count = 0; }
