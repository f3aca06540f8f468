// The records every subsystem shares, the run counters, and the small helpers
// for wire numbers, checksums and hardware addresses.
#pragma once

#include <cstddef>
#include <cstdint>

struct pcap;  // the capture library's handle; only channel/ looks inside

constexpr int FRAME_BUFFER_SIZE = 1514;  // largest Ethernet frame without its check sequence
constexpr int ADDRESS_LENGTH = 6;
constexpr int ADDRESS_TEXT_SIZE = 18;  // "00:B0:52:00:00:01" and its terminator
constexpr int KEY_LENGTH = 16;
constexpr int ERRBUF_SIZE = 256;
constexpr int INTERFACE_NAME_SIZE = 64;

// The raw Ethernet endpoint: one capture interface at a time.
struct channel {
  int32_t ifindex;               // 1-based position in the interface list
  char *name;                    // "nic%d" (or the system's name) once opened; owned
  uint8_t peer[ADDRESS_LENGTH];  // the device being worked on
  uint8_t host[ADDRESS_LENGTH];  // this station's address on the open interface
  struct pcap *handle;           // none while closed
  char errbuf[ERRBUF_SIZE];      // for the capture library; never shown
  int32_t timeout_ms;            // read time limit of every capture read
  uint32_t flags;
  char interface[INTERFACE_NAME_SIZE];  // the system's name of the interface once opened
};

constexpr uint32_t CHANNEL_VERBOSE = 1;      // hex dump every frame sent and received
constexpr uint32_t CHANNEL_SYSTEM_NAME = 2;  // label it with the system's name, not "nic%d"
constexpr int32_t CHANNEL_TIMEOUT_MS = 50;

struct nvm_file {
  int32_t descriptor;  // -1 until -N is handled
  const char *name;    // the operand exactly as given; not copied
};

// The per-run record handed to every exchange with a device.
struct plc_context {
  struct channel *channel;
  uint8_t *frame;        // FRAME_BUFFER_SIZE bytes
  int32_t frame_length;  // bytes plc_send sends; plc_read's result afterwards
  uint8_t key[KEY_LENGTH];
  struct nvm_file nvm_file;
  uint8_t device_type;
  uint32_t poll_interval_ms;
  uint32_t retry_count;
  uint32_t flags;
};

constexpr uint32_t PLC_BAILOUT = 1;  // set by no option: exchanges end the run at their first fault
constexpr uint32_t PLC_QUIET = 2;    // -q: no per-device or device refusal lines
constexpr uint32_t PLC_VERBOSE = 4;  // -v: no run summary

// The status an exchange passes to error() with its fault line: 1 when the
// context bails out, so that the line ends the run; 0 otherwise, so that the
// line is written and the exchange returns its failure.
inline int bailout_status(const plc_context *context) {
  return context->flags & PLC_BAILOUT ? 1 : 0;
}

constexpr uint32_t DEFAULT_POLL_INTERVAL_MS = 200;
constexpr uint32_t DEFAULT_RETRY_COUNT = 300;

// A context as every run starts, in the programs, the tests, the fuzz
// targets and the benchmarks alike: over `channel` and the frame buffer
// `frame` (FRAME_BUFFER_SIZE bytes, or null until one is allocated), no key,
// no NVM file, the default poll interval and retry count, no flags.
plc_context run_context(struct channel *channel, uint8_t *frame);

// The complement of `seed` XORed with every whole little-endian 32-bit word of
// the block; the last 1 to 3 bytes of a length that is not a multiple of 4 are
// left out. A block holding its own checksum32 sums to 0 with seed 0.
uint32_t checksum32(const void *data, size_t length, uint32_t seed);

// Renders min(length, size / 3) bytes as upper-case hex pairs joined by ':'
// into `buffer`, terminated. Writes nothing when size is 0. Returns the
// number of characters before the terminator.
uint32_t hex_text(const uint8_t *data, uint32_t length, char *buffer, uint32_t size);

// Reads a hardware address written as six hexadecimal pairs, either joined by
// ':' ("00:B0:52:0a:bc:ff") or run together ("00B0520ABCFF"), upper or lower
// case, into `address`. Returns 0; -1 for any other text, `address` then
// unchanged.
int parse_hardware_address(const char *text, uint8_t *address);

// Wire numbers are little-endian and may be unaligned; the EtherType alone is
// big-endian.
inline uint16_t get_le16(const uint8_t *frame, size_t offset) {
  return static_cast<uint16_t>(frame[offset] | frame[offset + 1] << 8);
}
inline uint32_t get_le32(const uint8_t *frame, size_t offset) {
  return static_cast<uint32_t>(frame[offset]) | static_cast<uint32_t>(frame[offset + 1]) << 8 |
         static_cast<uint32_t>(frame[offset + 2]) << 16 |
         static_cast<uint32_t>(frame[offset + 3]) << 24;
}
inline uint16_t get_be16(const uint8_t *frame, size_t offset) {
  return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}
inline void put_le16(uint8_t *frame, size_t offset, uint16_t value) {
  frame[offset] = static_cast<uint8_t>(value);
  frame[offset + 1] = static_cast<uint8_t>(value >> 8);
}
inline void put_le32(uint8_t *frame, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) frame[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void put_be16(uint8_t *frame, size_t offset, uint16_t value) {
  frame[offset] = static_cast<uint8_t>(value >> 8);
  frame[offset + 1] = static_cast<uint8_t>(value);
}
