// Listing and opening capture interfaces on Linux.
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"

// Loopback and the capture library's pseudo-devices (any, nflog, usbmon, ...)
// cannot carry Ethernet frames to a powerline adapter: only devices with a
// 6-byte Ethernet hardware address count, and they are numbered from 1 in the
// library's order.
static const sockaddr_ll *ethernet_link_address(const pcap_if_t *device) {
  if (device->flags & PCAP_IF_LOOPBACK) return nullptr;
  for (const pcap_addr_t *a = device->addresses; a; a = a->next) {
    if (!a->addr || a->addr->sa_family != AF_PACKET) continue;
    const auto *link = reinterpret_cast<const sockaddr_ll *>(a->addr);
    if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == ADDRESS_LENGTH) return link;
  }
  return nullptr;
}

int capture_interfaces(std::vector<capture_interface> *interfaces) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_if_t *list = nullptr;
  if (pcap_findalldevs(&list, errbuf) != 0) return -1;
  int count = 0;
  for (const pcap_if_t *device = list; device; device = device->next) {
    const sockaddr_ll *link = ethernet_link_address(device);
    if (!link) continue;
    ++count;
    if (!interfaces) continue;
    capture_interface &listed = interfaces->emplace_back();
    listed.name = device->name;
    std::memcpy(listed.address, link->sll_addr, ADDRESS_LENGTH);
  }
  pcap_freealldevs(list);
  return count;
}

// The interface at the 1-based `index`; null when there is none.
static const capture_interface *listed_interface(const std::vector<capture_interface> &interfaces,
                                                 int index) {
  if (index < 1 || static_cast<size_t>(index) > interfaces.size()) return nullptr;
  return &interfaces[static_cast<size_t>(index) - 1];
}

static fault no_such_interface(int index) {
  return make_fault(1, EINVAL, "invalid interface: %d", index);
}

int capture_interface_index(const std::vector<capture_interface> &interfaces, const char *name) {
  for (size_t i = 0; i < interfaces.size(); ++i)
    if (interfaces[i].name == name) return static_cast<int>(i) + 1;
  return -1;
}

const char *interface_label_text(const struct channel *channel, const capture_interface &interface,
                                 char *buffer, size_t size) {
  // A channel labelled with the system's name (channel_label) names it
  // already, escaped.
  if (channel->flags & CHANNEL_SYSTEM_NAME) {
    std::snprintf(buffer, size, "%s", channel->name);
    return buffer;
  }
  char name[64];  // a Linux name holds at most 15 bytes, 60 escaped
  escape_text(interface.name.c_str(), name, sizeof name);
  // Cut to `size` when it must be, as any line is.
  int needed = std::snprintf(buffer, size, "%s (%s)", channel->name, name);
  (void)needed;
  return buffer;
}

int check_raw_frames_permitted() {
  // The kernel asks for the same privilege to make this socket as to capture
  // and send on any interface, and makes it without touching one.
  int probe = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    close(probe);
    return 0;
  }
  // Any other failure is for opening the interface to tell.
  return errno == EPERM || errno == EACCES ? -1 : 0;
}

static bool any_station(const uint8_t *source) {
  if (!source) return true;
  for (int i = 0; i < ADDRESS_LENGTH; ++i)
    if (source[i] != 0) return false;
  return true;
}

int build_capture_filter(struct bpf_insn *program, uint16_t ethertype, const uint8_t *host,
                         const uint8_t *source) {
  int start = 0;
  if (!any_station(source)) {
    // The source goes first, so that the rest is the program without one,
    // instruction for instruction; the kernel then drops every other
    // station's frames before they reach the ring.
    const uint32_t first_four = static_cast<uint32_t>(source[0]) << 24 |
                                static_cast<uint32_t>(source[1]) << 16 |
                                static_cast<uint32_t>(source[2]) << 8 | source[3];
    const uint32_t last_two = static_cast<uint32_t>(source[4]) << 8 | source[5];
    // clang-format off
    const struct bpf_insn prefix[CAPTURE_SOURCE_FILTER_LENGTH - CAPTURE_FILTER_LENGTH] = {
        {0x20, 0, 0, 6},  {0x15, 0, 22, first_four},  // source, first four bytes
        {0x28, 0, 0, 10}, {0x15, 0, 20, last_two},    // and the last two; else reject
    };
    // clang-format on
    std::memcpy(program, prefix, sizeof prefix);
    start = CAPTURE_SOURCE_FILTER_LENGTH - CAPTURE_FILTER_LENGTH;
  }
  // clang-format off
  const struct bpf_insn table[CAPTURE_FILTER_LENGTH] = {
      {0x28, 0, 0, 12},          // EtherType
      {0x15, 0, 18, ethertype},  // wrong type: reject
      {0x30, 0, 0, 0},  {0x15, 0, 10, host[0]},  // destination is host, byte by byte,
      {0x30, 0, 0, 1},  {0x15, 0, 8, host[1]},   // any difference tries broadcast
      {0x30, 0, 0, 2},  {0x15, 0, 6, host[2]},
      {0x30, 0, 0, 3},  {0x15, 0, 4, host[3]},
      {0x30, 0, 0, 4},  {0x15, 0, 2, host[4]},
      {0x30, 0, 0, 5},  {0x15, 4, 0, host[5]},   // all six match: accept
      {0x20, 0, 0, 0},  {0x15, 0, 4, 0xFFFFFFFF},  // broadcast, first four bytes
      {0x28, 0, 0, 4},  {0x15, 0, 2, 0xFFFF},      // and the last two
      {0x80, 0, 0, 0},           // A = frame length
      {0x16, 0, 0, 0},           // accept the whole frame
      {0x06, 0, 0, 0},           // reject
  };
  // clang-format on
  std::memcpy(program + start, table, sizeof table);
  return start + CAPTURE_FILTER_LENGTH;
}

fault channel_open_listed(struct channel *channel, uint16_t ethertype,
                          const std::vector<capture_interface> &interfaces) {
  return channel_open_station(channel, ethertype, interfaces, nullptr);
}

// The filter for `ethertype` to the host or broadcast, sent by one of the
// `count` stations at `stations` (ADDRESS_LENGTH bytes each): for each, its
// address in two loads, and on a match a jump to the filter without a source.
int build_capture_filter_stations(struct bpf_insn *program, uint16_t ethertype, const uint8_t *host,
                                  const uint8_t *stations, int count) {
  int at = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t *station = stations + ADDRESS_LENGTH * i;
    const uint32_t first_four = static_cast<uint32_t>(station[0]) << 24 |
                                static_cast<uint32_t>(station[1]) << 16 |
                                static_cast<uint32_t>(station[2]) << 8 | station[3];
    const uint32_t last_two = static_cast<uint32_t>(station[4]) << 8 | station[5];
    // The jump to the filter's common part may pass 255 instructions with
    // many stations: only an unconditional jump reaches that far.
    const uint32_t to_common = static_cast<uint32_t>(STATION_FILTER_STEP * (count - i) - 4);
    // clang-format off
    const struct bpf_insn step[STATION_FILTER_STEP] = {
        {0x20, 0, 0, 6},  {0x15, 0, 3, first_four},  // source, first four bytes
        {0x28, 0, 0, 10}, {0x15, 0, 1, last_two},    // and the last two; else the next station
        {0x05, 0, 0, to_common},                     // this station: on to the rest
    };
    // clang-format on
    std::memcpy(program + at, step, sizeof step);
    at += STATION_FILTER_STEP;
  }
  program[at++] = {0x06, 0, 0, 0};  // no station listed: reject
  return at + build_capture_filter(program + at, ethertype, host, nullptr);
}

std::string channel_label(uint32_t flags, int ifindex, const capture_interface &interface) {
  if (!(flags & CHANNEL_SYSTEM_NAME)) return "nic" + std::to_string(ifindex);
  // A system name may hold any byte but '/' and blanks.
  char shown[64];  // a Linux name holds at most 15 bytes, 60 escaped
  return escape_text(interface.name.c_str(), shown, sizeof shown);
}

// The capture of `interface`, the channel's, with `filter`. Returns no fault,
// or the fault of the step that failed, with its errno, nothing written.
static fault open_filtered(struct channel *channel, const capture_interface &interface,
                           struct bpf_program *filter) {
  // The list holds only devices with an Ethernet address, so host is never
  // left zero here.
  std::memcpy(channel->host, interface.address, ADDRESS_LENGTH);

  pcap_t *handle = pcap_create(interface.name.c_str(), channel->errbuf);
  std::free(channel->name);
  int labelled = asprintf(&channel->name, "%s",
                          channel_label(channel->flags, channel->ifindex, interface).c_str());
  if (labelled < 0) {
    fault no_memory = memory_fault(16);
    channel->name = nullptr;
    if (handle) pcap_close(handle);
    return no_memory;
  }
  // Whatever the label, records kept beyond the run name the link as the
  // system does.
  std::snprintf(channel->interface, sizeof channel->interface, "%s", interface.name.c_str());

  const char *failed = "Can't open interface: %s";
  char shown[INTERFACE_LABEL_SIZE];
  if (!handle) {
    int reason = errno;
    return make_fault(1, reason, failed,
                      interface_label_text(channel, interface, shown, sizeof shown));
  }
  pcap_set_snaplen(handle, CAPTURE_SNAPSHOT_LENGTH);
  pcap_set_promisc(handle, 0);
  pcap_set_timeout(handle, channel->timeout_ms);
  // The ring is sized in frames (channel.h): large enough for a discovery
  // that every listed device answers at once, and small enough that opening
  // and closing an interface does not allocate and free megabytes.
  pcap_set_buffer_size(handle, CAPTURE_BUFFER_SIZE);
  int saved = 0;
  // Immediate mode hands each frame to a waiting read as soon as it is
  // captured; without it every read would wait out the whole time limit.
  if (pcap_set_immediate_mode(handle, 1) != 0) {
    saved = errno;
    failed = "Can't set pcap mintocopy: %s";
  } else if (int activated = pcap_activate(handle); activated < 0) {
    // The library says a link gone down in its result alone.
    saved = activated == PCAP_ERROR_IFACE_NOT_UP ? ENETDOWN : errno;
  } else if (pcap_setnonblock(handle, 1, channel->errbuf) < 0) {
    // Reads must end at the time limit even on a silent line, which a
    // blocking read on Linux does not: frame_io.cpp waits for frames itself.
    saved = errno;
  } else {
    // Frames this host sends, ours or another program's, are never addressed
    // to it, and the filter would drop each one; left out here, the kernel
    // does not hand them to this capture at all. With a capture per adapter
    // (plc-upgrade -j), every frame sent was otherwise handed to each.
    // Kernels before 4.20 do not know the option and hand them over as before.
    int ignore = 1;
    setsockopt(pcap_get_selectable_fd(handle), SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore,
               sizeof ignore);
    if (pcap_setfilter(handle, filter) == 0) {
      channel->handle = handle;
      return fault_ok();
    }
    saved = errno;
    failed = "Can't store filter: %s";
  }
  pcap_close(handle);
  return make_fault(1, saved, failed,
                    interface_label_text(channel, interface, shown, sizeof shown));
}

fault channel_open_station(struct channel *channel, uint16_t ethertype,
                           const std::vector<capture_interface> &interfaces,
                           const uint8_t *station) {
  struct bpf_insn program[CAPTURE_SOURCE_FILTER_LENGTH];
  // The filter admits frames to the interface's own address, the host's.
  const capture_interface *interface = listed_interface(interfaces, channel->ifindex);
  if (!interface) return no_such_interface(channel->ifindex);
  int length = build_capture_filter(program, ethertype, interface->address, station);
  struct bpf_program filter = {static_cast<u_int>(length), program};
  fault failed = open_filtered(channel, *interface, &filter);
  if (failed.errnum == ENETDOWN) report_link_down(channel->name);
  return failed;
}

int channel_open_stations(struct channel *channel, uint16_t ethertype,
                          const std::vector<capture_interface> &interfaces, const uint8_t *stations,
                          int count) {
  const capture_interface *interface = listed_interface(interfaces, channel->ifindex);
  if (!interface) {
    errno = EINVAL;
    return -1;
  }
  std::vector<struct bpf_insn> program(static_cast<size_t>(stations_filter_length(count)));
  int length =
      build_capture_filter_stations(program.data(), ethertype, interface->address, stations, count);
  struct bpf_program filter = {static_cast<u_int>(length), program.data()};
  fault failed = open_filtered(channel, *interface, &filter);
  if (failed.status == 0) return 0;
  errno = failed.errnum;
  return -1;
}

int channel_close(struct channel *channel) {
  if (channel->handle) pcap_close(channel->handle);
  channel->handle = nullptr;
  return 0;
}
