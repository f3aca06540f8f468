/*
 * Replaces a set of libpcap calls and the program's clock, sleep and wait functions with in-memory
 * versions, so that code under test runs without a network or real waiting. Reads come from one
 * queue: wait_for_input tells whether its front is ready, and pcap_dispatch takes it off and
 * passes a frame to the callback. Sends, settings and counts land in globals for tests to inspect,
 * and the fail switches make single calls fail. All of it is shared and unlocked, so reset belongs
 * before each test and use stays on one thread.
 */
#include "fake_pcap.h"

#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <pcap.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fake_pcap {

std::function<void(const std::vector<uint8_t> &)> on_send;
std::vector<std::vector<uint8_t>> sent;
std::vector<device> devices;
bool fail_findalldevs;
bool fail_send;
bool fail_activate;
bool fail_setfilter;
bool fail_immediate;
std::vector<uint8_t> filter_installed;
std::string opened_device;
int scan_count;
int open_count;
int close_count;
int read_timeout_ms;
int snapshot_length;
int buffer_size;
bool immediate_mode;
time_value now;
bool fail_clock;
std::vector<uint32_t> sleeps;

static std::deque<queued_read> reads;
// Backs the bytes passed to the callback, which stay valid only until the next frame is
// dispatched.
static std::vector<uint8_t> read_buffer;
static struct pcap_pkthdr read_header;
static char handle_storage;  // its address is the one handle the fake gives out

void reset() {
  on_send = nullptr;
  sent.clear();
  devices.clear();
  fail_findalldevs = fail_send = fail_activate = fail_setfilter = fail_immediate = false;
  filter_installed.clear();
  opened_device.clear();
  scan_count = open_count = close_count = 0;
  read_timeout_ms = snapshot_length = buffer_size = 0;
  immediate_mode = false;
  now = {1000, 0};
  fail_clock = false;
  sleeps.clear();
  reads.clear();
}

void queue_frame(const std::vector<uint8_t> &frame, uint32_t delay_ms) {
  reads.push_back({read_kind::frame, frame, delay_ms});
}
void queue_timeout() { reads.push_back({read_kind::timeout, {}, 0}); }
void queue_error() { reads.push_back({read_kind::error, {}, 0}); }

void advance_ms(uint32_t milliseconds) {
  // The sum is taken in 64 bits so that a long advance cannot overflow before the carry. From 1000
  // s and 999000 us, adding 2 ms gives 1001000, hence 1001 s and 1000 us.
  uint64_t total = static_cast<uint64_t>(now.microseconds) + milliseconds * 1000ull;
  now.seconds += static_cast<int32_t>(total / 1000000);
  now.microseconds = static_cast<int32_t>(total % 1000000);
}

uint64_t now_ms() {
  return static_cast<uint64_t>(now.seconds) * 1000 + static_cast<uint64_t>(now.microseconds) / 1000;
}

}  // namespace fake_pcap

using namespace fake_pcap;

int time_of_day(time_value *time) {
  if (fail_clock) return -1;
  *time = now;
  return 0;
}

void sleep_ms(uint32_t milliseconds) {
  sleeps.push_back(milliseconds);
  advance_ms(milliseconds);
}

// Input is ready when a frame or an error is queued; otherwise the time limit
// passes on the fake clock, using up a queued time-out.
int wait_for_input(int, int32_t timeout_ms) {
  // The ready read stays queued for pcap_dispatch to take. With a time-out queued ahead of a
  // frame, a first wait of 50 ms uses up the time-out, moves the clock by 50 ms and returns 0; a
  // second wait returns 1 and leaves the clock alone.
  if (!reads.empty() && reads.front().kind != read_kind::timeout) return 1;
  if (!reads.empty()) reads.pop_front();
  // A negative limit counts as 0, since the cast alone would turn it into a huge advance.
  advance_ms(static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 0));
  return 0;
}

static pcap_t *fake_handle() { return reinterpret_cast<pcap_t *>(&handle_storage); }

extern "C" {

int pcap_findalldevs(pcap_if_t **list, char *errbuf) {
  *list = nullptr;
  ++scan_count;
  if (fail_findalldevs) {
    std::strcpy(errbuf, "fake failure");
    return -1;
  }
  // tail points at the link to fill next, so the list keeps the order of devices; calloc leaves
  // the last next null, which ends it.
  pcap_if_t **tail = list;
  for (const device &d : devices) {
    auto *entry = static_cast<pcap_if_t *>(std::calloc(1, sizeof(pcap_if_t)));
    entry->name = strdup(d.name.c_str());
    entry->flags = d.loopback ? PCAP_IF_LOOPBACK : 0;
    // An Ethernet device with an empty address gets no address entry. One of another hardware type
    // gets an entry even then, with length 0, because the entry carries the type.
    if (!d.address.empty() || !d.ethernet) {
      auto *address = static_cast<pcap_addr_t *>(std::calloc(1, sizeof(pcap_addr_t)));
      auto *link = static_cast<sockaddr_ll *>(std::calloc(1, sizeof(sockaddr_ll)));
      link->sll_family = AF_PACKET;
      link->sll_hatype = d.ethernet ? ARPHRD_ETHER : ARPHRD_LOOPBACK;
      // sll_addr has room for 8 bytes, so a longer address is cut to fit.
      size_t length = std::min(d.address.size(), sizeof link->sll_addr);
      link->sll_halen = static_cast<unsigned char>(length);
      if (length > 0) std::memcpy(link->sll_addr, d.address.data(), length);
      address->addr = reinterpret_cast<sockaddr *>(link);
      entry->addresses = address;
    }
    *tail = entry;
    tail = &entry->next;
  }
  return 0;
}

void pcap_freealldevs(pcap_if_t *list) {
  while (list) {
    pcap_if_t *next = list->next;
    // pcap_findalldevs attaches at most one address to an entry, so there is no chain to follow.
    if (list->addresses) {
      std::free(list->addresses->addr);
      std::free(list->addresses);
    }
    std::free(list->name);
    std::free(list);
    list = next;
  }
}

pcap_t *pcap_create(const char *source, char *) {
  opened_device = source;
  // Counted at creation, so a handle whose activation then fails still counts as opened.
  ++open_count;
  return fake_handle();
}

int pcap_set_snaplen(pcap_t *, int length) {
  snapshot_length = length;
  return 0;
}
int pcap_set_promisc(pcap_t *, int) { return 0; }
int pcap_set_buffer_size(pcap_t *, int size) {
  buffer_size = size;
  return 0;
}
int pcap_set_timeout(pcap_t *, int timeout_ms) {
  read_timeout_ms = timeout_ms;
  return 0;
}
int pcap_set_immediate_mode(pcap_t *, int on) {
  if (fail_immediate) return PCAP_ERROR;
  immediate_mode = on != 0;
  return 0;
}
int pcap_activate(pcap_t *) { return fail_activate ? PCAP_ERROR : 0; }

int pcap_setfilter(pcap_t *, struct bpf_program *program) {
  if (fail_setfilter) return -1;
  const auto *bytes = reinterpret_cast<const uint8_t *>(program->bf_insns);
  // bf_len counts instructions, not bytes: a filter of 4 instructions of 8 bytes each is stored as
  // 32 bytes.
  filter_installed.assign(bytes, bytes + program->bf_len * sizeof(struct bpf_insn));
  return 0;
}

char *pcap_geterr(pcap_t *) {
  static char text[] = "fake capture error";
  return text;
}

void pcap_close(pcap_t *) { ++close_count; }

int pcap_sendpacket(pcap_t *, const u_char *frame, int length) {
  // A failed send is neither recorded nor shown to on_send.
  if (fail_send) return -1;
  sent.emplace_back(frame, frame + length);
  if (on_send) on_send(sent.back());
  return 0;
}

int pcap_setnonblock(pcap_t *, int, char *) { return 0; }
int pcap_get_selectable_fd(pcap_t *) { return -1; }

// The handle does not block: a read with nothing ready (an empty queue or a
// queued time-out) returns 0 at once, and wait_for_input below is where the
// time limit passes. A frame goes to the callback, as the real library hands
// it over from its ring.
int pcap_dispatch(pcap_t *, int, pcap_handler callback, u_char *user) {
  if (reads.empty() || reads.front().kind == read_kind::timeout) return 0;
  queued_read next = std::move(reads.front());
  // Taken off the queue before the callback runs, so the callback can queue further reads. The
  // clock also moves first, so the callback sees the time after the delay.
  reads.pop_front();
  advance_ms(next.delay_ms);
  if (next.kind == read_kind::error) {
    errno = EIO;
    return PCAP_ERROR;
  }
  read_buffer = std::move(next.frame);
  read_header = {};
  read_header.caplen = static_cast<bpf_u_int32>(read_buffer.size());
  read_header.len = read_header.caplen;
  // An empty frame still gets a valid address, as the real library always gives.
  static const u_char nothing = 0;
  callback(user, &read_header, read_buffer.empty() ? &nothing : read_buffer.data());
  return 1;
}

}  // extern "C"
