// Frames on and off the wire, each read bounded by the channel's time limit.
#include <pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/clock.h"
#include "console/console.h"

int channel_send(struct channel *channel, const uint8_t *frame, int length) {
  if (channel->flags & CHANNEL_VERBOSE) hex_dump(frame, 0, static_cast<uint32_t>(length), stdout);
  if (pcap_sendpacket(channel->handle, frame, length) != 0) return -1;
  return length;
}

// On Linux a blocking capture read does not end at its time limit when
// nothing arrives: the library polls again, for ever. So the handle does not
// block, and the wait for a frame happens here, on the handle's descriptor,
// bounded by the channel's limit. Waiting first saves a read of the empty
// ring on every exchange, since the reply is never there yet when a request
// has just gone out. A wake-up that brings no frame waits only for what is
// left of the limit.
static int next_frame(struct channel *channel, struct pcap_pkthdr **header, const u_char **data) {
  int descriptor = pcap_get_selectable_fd(channel->handle);
  int32_t remaining = channel->timeout_ms;
  time_value start;
  bool timed = time_of_day(&start) == 0;
  for (;;) {
    int ready = wait_for_input(descriptor, remaining);
    if (ready <= 0) return ready;
    int result = pcap_next_ex(channel->handle, header, data);
    if (result != 0) return result;
    time_value now;
    if (timed && time_of_day(&now) == 0) {
      uint32_t waited = elapsed_ms(start, now);
      if (waited >= static_cast<uint32_t>(channel->timeout_ms)) return 0;
      remaining = channel->timeout_ms - static_cast<int32_t>(waited);
    }
  }
}

int channel_receive(struct channel *channel, uint8_t *buffer, int size) {
  struct pcap_pkthdr *header = nullptr;
  const u_char *data = nullptr;
  int result = next_frame(channel, &header, &data);
  int saved = errno;
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (result < 0) {
    error(0, saved, "pcap_next_ex");
    return -1;
  }
  if (result == 0) return 0;
  // A buffer smaller than the snapshot length cuts a longer frame to its size.
  int length =
      header->caplen < static_cast<bpf_u_int32>(size) ? static_cast<int>(header->caplen) : size;
  std::memcpy(buffer, data, static_cast<size_t>(length));
  if (channel->flags & CHANNEL_VERBOSE) hex_dump(buffer, 0, static_cast<uint32_t>(length), stdout);
  return length;
}
