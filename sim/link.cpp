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

namespace {

// Frames taken or sent per system call: a download keeps one request of
// every adapter on the way, and each call costs far more than its frame.
constexpr size_t BATCH = 64;

// Sends every reply that is due, in order, as few calls as there are
// batches; a frame the interface has no room for is dropped, as a busy link
// drops it.
bool send_due(int socket, std::multimap<uint64_t, std::vector<uint8_t>> &pending, uint64_t now,
              std::string &error) {
  while (!pending.empty() && pending.begin()->first <= now) {
    mmsghdr messages[BATCH] = {};
    iovec parts[BATCH];
    size_t count = 0;
    for (auto due = pending.begin(); due != pending.end() && due->first <= now && count < BATCH;
         ++due, ++count) {
      parts[count] = {due->second.data(), due->second.size()};
      messages[count].msg_hdr.msg_iov = &parts[count];
      messages[count].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(socket, messages, static_cast<unsigned>(count), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOBUFS) {
        error = failure("send");
        return false;
      }
      sent = 1;  // the first is dropped; the rest go in the next call
    }
    for (int i = 0; i < sent; ++i) pending.erase(pending.begin());
  }
  return true;
}

// Takes every frame waiting on `link`'s socket and queues its devices'
// replies. False with the reason in `error` when the socket fails.
bool take_requests(sim_link &link, std::vector<uint8_t> &buffers, std::string &error) {
  // Room for the largest frame the link could carry, for each of a batch.
  const size_t room = buffers.size() / BATCH;
  std::vector<sim_reply> replies;
  for (;;) {
    mmsghdr messages[BATCH] = {};
    iovec parts[BATCH];
    sockaddr_ll senders[BATCH];
    for (size_t i = 0; i < BATCH; ++i) {
      parts[i] = {buffers.data() + i * room, room};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    int taken = recvmmsg(link.socket, messages, BATCH, MSG_DONTWAIT, nullptr);
    if (taken < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      error = failure("receive");
      return false;
    }
    uint64_t received = monotonic_ms();
    for (int i = 0; i < taken; ++i) {
      // Our own replies come back on the socket as outgoing frames.
      if (senders[i].sll_pkttype == PACKET_OUTGOING) continue;
      const uint8_t *frame = buffers.data() + static_cast<size_t>(i) * room;
      for (sim_device &device : link.devices) {
        replies.clear();
        sim_handle_frame(device, frame, messages[i].msg_len, received, replies);
        for (sim_reply &reply : replies)
          link.pending.emplace(received + reply.delay_ms, std::move(reply.frame));
      }
    }
    if (taken < static_cast<int>(BATCH)) return true;
  }
}

}  // namespace

int serve_links(std::vector<sim_link> &links, int signal_fd, const link_ended &ended,
                std::string &error) {
  std::vector<uint8_t> buffers(BATCH * 65536);
  std::vector<std::vector<uint8_t>> flood;
  std::vector<pollfd> watched;
  // A link that fails is closed and left out from then on; what befell it is
  // its own, and the other links' adapters keep answering.
  auto end_link = [&](size_t index, const std::string &why) {
    close(links[index].socket);
    links[index].socket = -1;
    links[index].pending.clear();
    ended(index, why);
  };
  for (;;) {
    if (std::none_of(links.begin(), links.end(), [](const sim_link &l) { return l.socket >= 0; }))
      return 1;
    uint64_t now = monotonic_ms();
    uint64_t next = UINT64_MAX;
    bool due_now = false;
    for (size_t i = 0; i < links.size(); ++i) {
      sim_link &link = links[i];
      if (link.socket < 0) continue;
      std::string why;
      if (!send_due(link.socket, link.pending, now, why)) {
        end_link(i, link.interface + ": " + why);
        continue;
      }
      // A flood frame goes out when it is due, like a reply.
      for (sim_device &device : link.devices) {
        flood.clear();
        next = std::min(next, sim_flood(device, now, flood));
        for (std::vector<uint8_t> &frame : flood) link.pending.emplace(now, std::move(frame));
      }
      if (!link.pending.empty()) {
        next = std::min(next, link.pending.begin()->first);
        due_now = due_now || link.pending.begin()->first <= now;
      }
    }
    if (due_now) continue;
    int timeout = next == UINT64_MAX ? -1 : static_cast<int>(next - now);

    watched.clear();
    // An ended link's -1 is passed over by poll.
    for (const sim_link &link : links) watched.push_back({link.socket, POLLIN, 0});
    watched.push_back({signal_fd, POLLIN, 0});
    int ready = poll(watched.data(), watched.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = failure("poll");
      return -1;
    }
    if (watched.back().revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == sizeof info) return 0;
    }
    for (size_t i = 0; i < links.size(); ++i) {
      if (links[i].socket < 0) continue;
      // Deleted or set down, the interface leaves its socket an error.
      if (watched[i].revents & (POLLERR | POLLHUP)) {
        end_link(i, links[i].interface + ": the interface went away");
        continue;
      }
      std::string why;
      if ((watched[i].revents & POLLIN) && !take_requests(links[i], buffers, why))
        end_link(i, links[i].interface + ": " + why);
    }
  }
}
