// What the benchmarks share: the wire's floor, that is a responder that
// answers every management request at once and a plain packet-socket
// requester that does nothing but round trips, and the statistics of a set of
// timings.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"

namespace bench {

// Microseconds on the monotonic clock.
double now_us();

// A station that confirms every request it receives, from its own address to
// the sender, with status 0 and nothing computed per request beyond the
// echoes a confirm must carry: WRITE_MODULE.CNF echoes length and offset (at
// 23 and 25), READ_MODULE.CNF echoes them (at 26 and 28) over a chunk of
// zeros, DEVICE_ATTRIBUTES.CNF carries a build number at 77. Its socket
// belongs to the namespace it was opened in; its thread may run anywhere.
class responder {
 public:
  responder() = default;
  responder(const responder &) = delete;
  responder &operator=(const responder &) = delete;
  ~responder() { stop(); }

  // Opens `interface` inside `far` and starts answering. False with the
  // reason in `why` when the interface cannot be opened.
  bool start(const netns::far_network &far, const std::string &interface, uint32_t build,
             std::string *why);
  // Stops within about 100 ms; called by the destructor.
  void stop();
  const uint8_t *address() const { return address_; }

 private:
  void answer();

  int socket_ = -1;
  uint8_t address_[6] = {};
  uint32_t build_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The floor: request and confirm on a bare packet socket, no library between.
class floor_requester {
 public:
  floor_requester() = default;
  floor_requester(const floor_requester &) = delete;
  floor_requester &operator=(const floor_requester &) = delete;
  ~floor_requester() { close(); }

  // Opens `interface` in the calling thread's namespace for EtherType 0x88E1
  // frames; requests go to `peer`. False with the reason in `why`.
  bool open(const std::string &interface, const uint8_t *peer, std::string *why);
  void close();

  // One DEVICE_ATTRIBUTES round trip: a 64-byte request, back when its
  // confirm is in. False when the send or the receive fails.
  bool short_exchange();
  // One WRITE_MODULE round trip: a 1056-byte request for 1024 bytes at
  // `offset`, back when the confirm echoing that offset is in.
  bool write_exchange(uint32_t offset);
  // One READ_MODULE round trip: a 64-byte request for 1024 bytes at
  // `offset`, back when the 1060-byte confirm echoing that offset is in.
  bool read_exchange(uint32_t offset);

 private:
  // `offset_at` is where the confirm echoes the offset, 0 for no echo.
  bool exchange(const uint8_t *request, int length, uint16_t confirm, int offset_at,
                uint32_t offset);

  int socket_ = -1;
  uint8_t short_request_[64] = {};
  uint8_t read_request_[64] = {};
  uint8_t write_request_[1056] = {};
  uint8_t reply_[2048] = {};
};

struct summary {
  size_t count = 0;
  double median = 0;
  double p99 = 0;
  double mean = 0;
};

// Median, 99th percentile (nearest rank) and mean of `samples`.
summary summarize(std::vector<double> samples);

}  // namespace bench
