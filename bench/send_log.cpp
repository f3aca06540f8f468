// The benchmarks' capture library: the real one, with a note of the
// monotonic time and the message type of every frame the tool sends. Linked
// into exchange_bench, which reads the notes to time each chunk of a download
// from outside write_module; and loaded into plc-upgrade with LD_PRELOAD by
// upgrade_bench, where the notes go straight into the file named by
// PLC_SEND_LOG, a shared mapping of sent_frame records ended by the first
// one whose time is 0. Nothing is left to write at exit, so the tool's exit
// is timed as it is, from outside. The notes cost a clock read per frame;
// the frames themselves go out unchanged.
#include "send_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pcap.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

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

// The notes' room: in the log file's mapping when there is one, else in
// memory. The file's pages come into being only as notes reach them.
sent_frame *note_room() {
  const char *path = std::getenv("PLC_SEND_LOG");
  if (!path) return static_cast<sent_frame *>(std::calloc(MAX_FRAMES, sizeof(sent_frame)));
  size_t size = MAX_FRAMES * sizeof(sent_frame);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void *room = ftruncate(fd, static_cast<off_t>(size)) == 0
                   ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  close(fd);
  return room == MAP_FAILED ? nullptr : static_cast<sent_frame *>(room);
}

}  // namespace

extern "C" int pcap_sendpacket(pcap_t *handle, const u_char *frame, int length) {
  static send_function real = reinterpret_cast<send_function>(dlsym(RTLD_NEXT, "pcap_sendpacket"));
  if (!notes) notes = note_room();
  if (notes && count < MAX_FRAMES && length >= 17)
    notes[count++] = {now_us(), static_cast<unsigned>(frame[15] | frame[16] << 8)};
  return real(handle, frame, length);
}

const sent_frame *sent_frames(int *frame_count) {
  *frame_count = count;
  return notes;
}

void forget_sent_frames() { count = 0; }
