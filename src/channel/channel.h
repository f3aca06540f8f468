// The raw Ethernet channel: listing and opening capture interfaces, the
// capture filter, and sending and reading frames with a time limit. It moves
// bytes only: what a frame means is for the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/ethernet.h"

struct bpf_insn;

constexpr int CAPTURE_FILTER_LENGTH = 21;
// The filter with a source: four instructions on the source address first.
constexpr int CAPTURE_SOURCE_FILTER_LENGTH = CAPTURE_FILTER_LENGTH + 4;
// Every byte the tool reads lies in the frame buffer, so a longer capture
// would only be cut again.
constexpr int CAPTURE_SNAPSHOT_LENGTH = FRAME_BUFFER_SIZE;
// In immediate mode libpcap on Linux gives every frame a ring slot of its own:
// the packet header with the link address (52 bytes), room for the largest
// link header it allows for (256) and the 4 bytes it reserves for a VLAN tag,
// aligned to 16, less that room again (68 bytes before the frame), plus the
// snapshot, aligned to 16. Two such slots share a page.
constexpr int CAPTURE_RING_SLOT_SIZE = (68 + CAPTURE_SNAPSHOT_LENGTH + 15) / 16 * 16;
// Discovery can list 255 answers that arrive at once; a ring of fewer slots
// would drop the rest without a word. The ring is asked for by size.
constexpr int CAPTURE_RING_FRAMES = 256;
constexpr int CAPTURE_BUFFER_SIZE = CAPTURE_RING_FRAMES * CAPTURE_RING_SLOT_SIZE;

// A capture device that can carry this traffic: its name in the capture
// library and its station address.
struct capture_interface {
  std::string name;
  uint8_t address[ADDRESS_LENGTH];
};

// The capture devices that can carry this traffic, in the capture library's
// order: not loopback, and with a 6-byte Ethernet address. Every caller that
// numbers interfaces uses this list. Each call walks every capture source the
// library knows (network, USB, Bluetooth, netfilter, ...), so a run takes the
// list once and opens its interfaces from it. Returns the number of devices,
// or -1 when the library cannot list them. `interfaces` may be null.
int capture_interfaces(std::vector<capture_interface> *interfaces);

// The 1-based position of the device called `name` in `interfaces`; -1 when
// it is not there.
int capture_interface_index(const std::vector<capture_interface> &interfaces, const char *name);

// Room for an interface's label with its system name, escaped.
constexpr size_t INTERFACE_LABEL_SIZE = 256;

// How a line names the interface the channel is labelled for: its label and,
// when that is not the system's name, the system's name in brackets, "nic1
// (eth0)"; the name escaped (escape_text). Cut to `size` bytes; returns
// `buffer`.
const char *interface_label_text(const struct channel *channel, const capture_interface &interface,
                                 char *buffer, size_t size);

// Whether this process may send and capture raw Ethernet frames, as every
// command that talks to adapters must: 0; -1 with errno (EPERM or EACCES)
// when it has neither root nor the cap_net_raw capability. Touches no
// interface and writes nothing.
int check_raw_frames_permitted();

// Fills `program` (room for CAPTURE_SOURCE_FILTER_LENGTH instructions) with
// the filter that admits frames of `ethertype` addressed to `host` or to
// broadcast and, when `source` is not null and not all zero, sent by
// `source`. Returns the number of instructions: CAPTURE_FILTER_LENGTH
// without a source, the same program as before sources were asked for;
// CAPTURE_SOURCE_FILTER_LENGTH with one.
int build_capture_filter(struct bpf_insn *program, uint16_t ethertype, const uint8_t *host,
                         const uint8_t *source);

// A filter for several stations: per station, this many instructions.
constexpr int STATION_FILTER_STEP = 5;
constexpr int stations_filter_length(int count) {
  return STATION_FILTER_STEP * count + 1 + CAPTURE_FILTER_LENGTH;
}

// As build_capture_filter, admitting frames sent by any of the `count`
// stations whose addresses lie one after another at `stations`, and no
// other (none when `count` is 0). `program` has room for
// stations_filter_length(count) instructions; returns that many.
int build_capture_filter_stations(struct bpf_insn *program, uint16_t ethertype, const uint8_t *host,
                                  const uint8_t *stations, int count);

// The label a channel with `flags` takes when it opens `interface`, at
// `ifindex` (from 1) of the list: "nic%d", or with CHANNEL_SYSTEM_NAME the
// interface's system name, escape_text's way, since the label starts lines
// on the terminal.
std::string channel_label(uint32_t flags, int ifindex, const capture_interface &interface);

// Opens the interface at channel->ifindex of `interfaces` with the filter
// for `ethertype` and the interface's address, labels it (channel_label)
// and returns 0; every failure ends the
// run, "invalid interface: %d" for a position with no interface.
int channel_open_listed(struct channel *channel, uint16_t ethertype,
                        const std::vector<capture_interface> &interfaces);

// As channel_open_listed, with a filter that also admits only frames sent by
// `station` (all zero or null: any station, as channel_open_listed): a
// worker on one adapter opens its own capture this way and hears no other.
int channel_open_station(struct channel *channel, uint16_t ethertype,
                         const std::vector<capture_interface> &interfaces, const uint8_t *station);

// As channel_open_station for the `count` stations at `stations`
// (build_capture_filter_stations), with nothing written and the run going on
// whatever happens: returns 0, or -1 with errno when the capture cannot be
// opened. One capture then serves every adapter on the interface, each frame
// judged by its source.
int channel_open_stations(struct channel *channel, uint16_t ethertype,
                          const std::vector<capture_interface> &interfaces, const uint8_t *stations,
                          int count);

// Closes the channel's capture handle, if open, and returns 0. The label in
// channel->name stays until the next opening.
int channel_close(struct channel *channel);

// The descriptor that becomes readable when a frame waits in the open
// channel's capture: for a process that waits on several things at once.
int channel_descriptor(const struct channel *channel);

// Sends `length` bytes as one frame (hex-dumped first when verbose). Returns
// `length`, or -1 unreported when the library refuses it.
int channel_send(struct channel *channel, const uint8_t *frame, int length);

// Whether the open channel's interface is down, or going down, or has lost
// its carrier, or has been deleted: a link gone down lets a read run out of
// time as if the device were silent. False when it cannot be told. Leaves
// errno as it was.
bool channel_link_is_down(const struct channel *channel);

// The line of a capture read that failed with `error_number`, not ending the
// run: "pcap_next_ex: <the error's text>".
void report_capture_error(int error_number);

// Takes every frame already waiting, without waiting and without a line:
// each into `buffer`, cut to `size` bytes and cleared past the frame, then
// handed to `take` with its length and `user`. Returns how many were taken,
// or -1 with errno on a capture error.
int channel_take_waiting(struct channel *channel, uint8_t *buffer, int size,
                         void (*take)(const uint8_t *frame, int length, void *user), void *user);

// Reads and drops every frame waiting in the capture: what came while no
// read here was waiting for it, which none must take for an answer later.
void channel_drain(struct channel *channel);

// Reads one frame that passed the filter into `buffer`, cleared first and cut
// to `size` bytes. Returns the length kept (> 0), 0 when the time limit passed,
// -1 on a capture error (reported with error(0, errno, "pcap_next_ex")).
int channel_receive(struct channel *channel, uint8_t *buffer, int size);
