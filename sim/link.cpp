#include "sim/link.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "sim/sim_layout.h"

namespace {

uint64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

std::string failure(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int open_link(const std::string &interface, std::string &error) {
  unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) {
    error = interface + ": " + std::strerror(errno);
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(SIM_ETHERTYPE_MME));
  if (fd < 0) {
    error = failure("socket");
    return -1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(SIM_ETHERTYPE_MME);
  address.sll_ifindex = static_cast<int>(index);
  packet_mreq membership{};
  membership.mr_ifindex = static_cast<int>(index);
  membership.mr_type = PACKET_MR_PROMISC;
  // Its own replies would come back to it as outgoing frames, each a copy
  // and a read for nothing; kernels before 4.20 still send them, and the
  // loop below passes over them.
  int ignore = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    error = failure("bind");
  } else if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) !=
             0) {
    error = failure("promiscuous mode");
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

int serve_link(int socket, int signal_fd, std::vector<sim_device> &devices, std::string &error) {
  // Replies by the time they are due; a multimap keeps the order of replies
  // due at the same moment, such as an unrelated frame before its confirm.
  std::multimap<uint64_t, std::vector<uint8_t>> pending;
  std::vector<uint8_t> buffer(65536);
  std::vector<sim_reply> replies;
  std::vector<std::vector<uint8_t>> flood;
  for (;;) {
    uint64_t now = monotonic_ms();
    while (!pending.empty() && pending.begin()->first <= now) {
      const std::vector<uint8_t> &frame = pending.begin()->second;
      if (send(socket, frame.data(), frame.size(), 0) < 0 && errno != ENOBUFS) {
        error = failure("send");
        return -1;
      }
      pending.erase(pending.begin());
    }
    // A flood frame goes out when it is due, like a reply.
    uint64_t next_flood = UINT64_MAX;
    for (sim_device &device : devices) {
      flood.clear();
      next_flood = std::min(next_flood, sim_flood(device, now, flood));
      for (std::vector<uint8_t> &frame : flood) pending.emplace(now, std::move(frame));
    }
    if (!pending.empty() && pending.begin()->first <= now) continue;
    uint64_t next = pending.empty() ? next_flood : std::min(next_flood, pending.begin()->first);
    int timeout = next == UINT64_MAX ? -1 : static_cast<int>(next - now);

    pollfd watched[2] = {{socket, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    int ready = poll(watched, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = failure("poll");
      return -1;
    }
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == sizeof info) return 0;
    }
    if (watched[0].revents & (POLLERR | POLLHUP)) {
      error = "the interface went away";
      return -1;
    }
    if (!(watched[0].revents & POLLIN)) continue;

    for (;;) {
      sockaddr_ll from{};
      socklen_t from_length = sizeof from;
      ssize_t length = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr *>(&from), &from_length);
      if (length < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        error = failure("receive");
        return -1;
      }
      // Our own replies come back on the socket as outgoing frames.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      uint64_t received = monotonic_ms();
      for (sim_device &device : devices) {
        replies.clear();
        sim_handle_frame(device, buffer.data(), static_cast<size_t>(length), received, replies);
        for (sim_reply &reply : replies) {
          pending.emplace(received + reply.delay_ms, std::move(reply.frame));
        }
      }
    }
  }
}
