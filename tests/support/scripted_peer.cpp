/*
 * Plays the far end of a link on a real packet socket: a background thread records incoming frames
 * and sends back whatever replies the script returns for them. start opens the socket and an
 * eventfd before launching the thread, and stop signals that eventfd, joins the thread and then
 * closes both. The mutex guards only the recorded frames, which callers read or wait for while the
 * thread runs.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

std::string system_text(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool scripted_peer::start(const std::string &interface, peer_script script, std::string *why,
                          const netns::far_network *far) {
  // Ends an earlier run first, so a peer can be started again with another script.
  stop();
  int fd = -1;
  if (far) {
    if (!netns::run_in_far_network(
            *far, [&] { fd = netns::open_packet_socket(interface, ETH_P_ALL, address_, why); },
            why))
      return false;
  } else {
    fd = netns::open_packet_socket(interface, ETH_P_ALL, address_, why);
  }
  if (fd < 0) return false;
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    *why = system_text("eventfd");
    close(fd);
    return false;
  }
  socket_ = fd;
  script_ = std::move(script);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  // Launched last, because the thread uses the sockets and the script without a lock.
  thread_ = std::thread(&scripted_peer::answer, this);
  return true;
}

void scripted_peer::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
    // Joined before the descriptors close, so the thread cannot poll a closed or reused number.
    // The script must not call stop, as a thread cannot join itself.
    thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
  socket_ = wake_ = -1;
}

bool scripted_peer::send(const std::vector<uint8_t> &frame) {
  return ::send(socket_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::vector<std::vector<uint8_t>> scripted_peer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool scripted_peer::wait_for_received(size_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers all frames since start, so the wait ends at once if enough have already
  // arrived.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return received_.size() >= count; });
}

void scripted_peer::answer() {
  netns::serve_at_real_time_priority();
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd waits[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so once signalled it stays readable and also ends a delay between
    // replies.
    if (waits[0].revents) return;
    sockaddr_ll from = {};
    socklen_t from_length = sizeof from;
    ssize_t length = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                              reinterpret_cast<sockaddr *>(&from), &from_length);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A packet socket also sees what its interface sends, our replies too.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + length);
    // Bytes 12 and 13 hold the type in network order: 0x88 and 0xE1 make 0x88E1. An ethertype of 0
    // accepts every frame, even a short one.
    if (ethertype != 0 && (frame.size() < 14 || (frame[12] << 8 | frame[13]) != ethertype))
      continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(frame);
    }
    arrived_.notify_all();
    if (!script_) continue;
    // Runs without the lock, so the script may call received.
    for (const peer_reply &reply : script_(frame)) {
      if (reply.delay_ms > 0) {
        pollfd wake = {wake_, POLLIN, 0};
        // Delays add up: replies with 10 ms and 20 ms leave about 10 ms and 30 ms after the script
        // returns.
        if (poll(&wake, 1, static_cast<int>(reply.delay_ms)) > 0) return;
      }
      [[maybe_unused]] ssize_t sent = ::send(socket_, reply.frame.data(), reply.frame.size(), 0);
    }
  }
}
