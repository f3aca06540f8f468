// A station on the far end of a veth pair that answers the tool's frames as
// the test scripts it. It reads the interface through an AF_PACKET socket on
// a thread of its own and never sees its own outgoing frames.
//
//   scripted_peer peer;
//   ASSERT_TRUE(peer.start("dev0", [](const std::vector<uint8_t> &request) {
//     return std::vector<peer_reply>{{unrelated, 0}, {confirm, 5}};
//   }, &why, &far)) << why;
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"

struct peer_reply {
  std::vector<uint8_t> frame;  // sent as it is: addresses, EtherType and all
  uint32_t delay_ms = 0;       // pause before it goes out, after the one before
};

// Called on the peer's thread with each frame received; returns the replies
// to send, in order (none to stay silent).
using peer_script = std::function<std::vector<peer_reply>(const std::vector<uint8_t> &frame)>;

class scripted_peer {
 public:
  scripted_peer() = default;
  scripted_peer(const scripted_peer &) = delete;
  scripted_peer &operator=(const scripted_peer &) = delete;
  ~scripted_peer() { stop(); }

  // Frames of this EtherType reach the script and the record; 0 lets every
  // frame through. Set before start.
  uint16_t ethertype = 0x88E1;

  // Opens `interface` (inside `far` when given) and starts answering. False
  // with the reason in `why` when the interface cannot be opened.
  bool start(const std::string &interface, peer_script script, std::string *why,
             const netns::far_network *far = nullptr);

  // Stops answering, at once: replies still waiting for their delay are not
  // sent. Called by the destructor.
  void stop();

  // Sends `frame` now from the test's thread, besides any script. False when
  // the kernel refuses it.
  bool send(const std::vector<uint8_t> &frame);

  // Every frame received so far that passed `ethertype`, in order.
  std::vector<std::vector<uint8_t>> received() const;

  // Waits until `count` frames have been received or `timeout_ms` passed;
  // true in the first case.
  bool wait_for_received(size_t count, uint32_t timeout_ms);

  // The peer interface's own hardware address.
  const uint8_t *address() const { return address_; }

 private:
  void answer();

  int socket_ = -1;
  int wake_ = -1;  // an eventfd written by stop()
  uint8_t address_[6] = {};
  peer_script script_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<uint8_t>> received_;
};
