// An in-memory stand-in for the capture library and the clock: it records
// every frame sent and hands each read what the test queued. A read with
// nothing queued is a time-out that moves the fake clock on by the read time
// limit, and every sleep moves it on by its length, so waits cost nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel/clock.h"

namespace fake_pcap {

struct device {
  std::string name;
  std::vector<uint8_t> address;  // 6 bytes for an Ethernet device; empty for none
  bool loopback = false;
  bool ethernet = true;  // false: an AF_PACKET entry of another hardware type
};

enum class read_kind { frame, timeout, error };

struct queued_read {
  read_kind kind = read_kind::frame;
  std::vector<uint8_t> frame;
  uint32_t delay_ms = 0;  // clock advance before the read returns
};

// Clears every queue, record and switch; the clock restarts at 1000 s.
void reset();

void queue_frame(const std::vector<uint8_t> &frame, uint32_t delay_ms = 0);
void queue_timeout();
void queue_error();

// Called with every frame the code sends, after it is recorded; a test (or a
// simulated device) queues its replies from here.
extern std::function<void(const std::vector<uint8_t> &)> on_send;

extern std::vector<std::vector<uint8_t>> sent;  // every frame sent, in order
extern std::vector<device> devices;             // what pcap_findalldevs lists
extern bool fail_findalldevs;
extern bool fail_send;  // every pcap_sendpacket fails while set
extern bool fail_activate;
extern bool fail_setfilter;
extern bool fail_immediate;
extern std::vector<uint8_t> filter_installed;  // raw bpf_insn bytes of the last filter
extern std::string opened_device;              // the device name handed to pcap_create
extern int scan_count;                         // calls of pcap_findalldevs
extern int open_count;
extern int close_count;
extern int read_timeout_ms;  // the time limit given to pcap_set_timeout
extern int snapshot_length;  // given to pcap_set_snaplen
extern int buffer_size;      // given to pcap_set_buffer_size
extern bool immediate_mode;  // set by pcap_set_immediate_mode

// The fake clock.
extern time_value now;
extern bool fail_clock;
extern std::vector<uint32_t> sleeps;  // every sleep_ms, in order
void advance_ms(uint32_t milliseconds);
uint64_t now_ms();

}  // namespace fake_pcap
