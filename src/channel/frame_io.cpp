// Frames on and off the wire, each read bounded by the channel's time limit.
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/clock.h"
#include "console/console.h"

int channel_descriptor(const struct channel *channel) {
  return pcap_get_selectable_fd(channel->handle);
}

int channel_send(struct channel *channel, const uint8_t *frame, int length) {
  if (channel->flags & CHANNEL_VERBOSE) hex_dump(frame, 0, static_cast<uint32_t>(length), stdout);
  if (pcap_sendpacket(channel->handle, frame, length) != 0) return -1;
  return length;
}

// Where a capture read puts its frame: straight into the caller's buffer,
// cut to its size, with no copy of the library's own in between.
struct frame_copy {
  uint8_t *buffer;
  int size;
  int length;  // bytes copied
};

static void copy_frame(u_char *user, const struct pcap_pkthdr *header, const u_char *data) {
  auto *copy = reinterpret_cast<frame_copy *>(user);
  // A buffer smaller than the snapshot length cuts a longer frame to its size.
  copy->length = header->caplen < static_cast<bpf_u_int32>(copy->size)
                     ? static_cast<int>(header->caplen)
                     : copy->size;
  std::memcpy(copy->buffer, data, static_cast<size_t>(copy->length));
}

// On Linux a blocking capture read does not end at its time limit when
// nothing arrives: the library polls again, for ever. So the handle does not
// block, and the wait for a frame happens here, on the handle's descriptor,
// bounded by the channel's limit. Waiting first saves a read of the empty
// ring on every exchange, since the reply is never there yet when a request
// has just gone out. A wake-up that brings no frame waits only for what is
// left of the limit. The frame is taken with pcap_dispatch rather than
// pcap_next_ex, which would first copy it out of the ring into a buffer of
// the library's. Returns 1 with the frame copied, 0 when the limit passed, or
// the library's negative result.
static int next_frame(struct channel *channel, frame_copy *copy) {
  int descriptor = channel_descriptor(channel);
  int32_t remaining = channel->timeout_ms;
  time_value start;
  bool timed = time_of_day(&start) == 0;
  for (;;) {
    int ready = wait_for_input(descriptor, remaining);
    if (ready <= 0) return ready;
    int result = pcap_dispatch(channel->handle, 1, copy_frame, reinterpret_cast<u_char *>(copy));
    if (result != 0) return result;
    time_value now;
    if (timed && time_of_day(&now) == 0) {
      uint32_t waited = elapsed_ms(start, now);
      if (waited >= static_cast<uint32_t>(channel->timeout_ms)) return 0;
      remaining = channel->timeout_ms - static_cast<int32_t>(waited);
    }
  }
}

bool channel_link_is_down(const struct channel *channel) {
  if (!channel->handle) return false;
  int saved = errno;
  // The capture's socket is bound to the interface: its index names it now,
  // whatever it was called when it was opened.
  int descriptor = channel_descriptor(channel);
  sockaddr_ll bound = {};
  socklen_t length = sizeof bound;
  ifreq request = {};
  bool down = false;
  if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&bound), &length) == 0 &&
      bound.sll_family == AF_PACKET) {
    if (!if_indextoname(static_cast<unsigned>(bound.sll_ifindex), request.ifr_name))
      down = errno == ENXIO;  // gone altogether
    else if (ioctl(descriptor, SIOCGIFFLAGS, &request) == 0)
      // Taken down, an interface stops running before it is marked down,
      // and the frames sent in between are lost without a word.
      down = (request.ifr_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING);
  }
  errno = saved;
  return down;
}

void report_capture_error(int error_number) {
  // The line the capture read has always had, whichever call reads.
  error(0, error_number, "pcap_next_ex");
}

// Where channel_take_waiting copies each frame, and what it calls then.
struct frame_handoff {
  frame_copy copy;
  void (*take)(const uint8_t *frame, int length, void *user);
  void *user;
};

static void hand_off_frame(u_char *user, const struct pcap_pkthdr *header, const u_char *data) {
  auto *handoff = reinterpret_cast<frame_handoff *>(user);
  copy_frame(reinterpret_cast<u_char *>(&handoff->copy), header, data);
  frame_copy &copy = handoff->copy;
  std::memset(copy.buffer + copy.length, 0, static_cast<size_t>(copy.size - copy.length));
  handoff->take(copy.buffer, copy.length, handoff->user);
}

int channel_take_waiting(struct channel *channel, uint8_t *buffer, int size,
                         void (*take)(const uint8_t *frame, int length, void *user), void *user) {
  frame_handoff handoff = {{buffer, size, 0}, take, user};
  // All that waits, in one call: asking for one frame at a time would cost
  // a look into the kernel for the frame that is not there, every time.
  return pcap_dispatch(channel->handle, -1, hand_off_frame, reinterpret_cast<u_char *>(&handoff));
}

void channel_drain(struct channel *channel) {
  uint8_t frame[FRAME_BUFFER_SIZE];
  channel_take_waiting(
      channel, frame, sizeof frame, [](const uint8_t *, int, void *) {}, nullptr);
}

int channel_receive(struct channel *channel, uint8_t *buffer, int size) {
  frame_copy copy = {buffer, size, 0};
  int result = next_frame(channel, &copy);
  int saved = errno;
  if (result <= 0) copy.length = 0;
  // Past the frame the buffer reads as zeros, as it does whole after a
  // time-out or an error; the frame's own bytes need no clearing first.
  std::memset(buffer + copy.length, 0, static_cast<size_t>(size - copy.length));
  if (result < 0) {
    report_capture_error(saved);
    return -1;
  }
  if (result == 0) return 0;
  if (channel->flags & CHANNEL_VERBOSE)
    hex_dump(buffer, 0, static_cast<uint32_t>(copy.length), stdout);
  return copy.length;
}
