/*
 * Gives the benchmarks both ends of a bare management exchange, plus the statistics over the
 * measured times. The requester prepares its frames once in open() and then patches only the
 * offset before each send; the responder's thread receives a frame, picks a prebuilt confirm,
 * patches the echoes and sends it back. The two ends agree on one rule: a confirm's type is its
 * request's type plus one. The responder has to be started first, since its address is the peer
 * that the requester is opened with.
 */
#include "bench_link.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/common.h"

namespace bench {

namespace {

constexpr uint16_t ETHERTYPE = 0x88E1;
constexpr uint8_t OUI[3] = {0x00, 0xB0, 0x52};
constexpr uint16_t ATTRIBUTES_REQ = 0xA068;
constexpr uint16_t WRITE_REQ = 0xA020;
constexpr uint16_t READ_REQ = 0xA024;
constexpr int CHUNK = 1024;

// A raw socket for management frames bound to `interface` in the calling
// thread's namespace, with the interface's address in `address`.
int open_socket(const std::string &interface, uint8_t *address, std::string *why) {
  return netns::open_packet_socket(interface, ETHERTYPE, address, why);
}

// Fills bytes 0 to 19, so a message's own fields start at 20. The EtherType is big-endian, the
// message type after it little-endian.
void put_headers(uint8_t *frame, const uint8_t *destination, const uint8_t *source,
                 uint16_t mmtype) {
  std::memcpy(frame, destination, 6);
  std::memcpy(frame + 6, source, 6);
  put_be16(frame, 12, ETHERTYPE);
  frame[14] = 0;
  put_le16(frame, 15, mmtype);
  std::memcpy(frame + 17, OUI, 3);
}

}  // namespace

double now_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Everything answer() reads is set before the thread is created, so those fields need no lock.
// Calling it again first ends the previous thread and closes its socket.
bool responder::start(const netns::far_network &far, const std::string &interface, uint32_t build,
                      std::string *why) {
  stop();
  int fd = -1;
  std::string failure;
  if (!netns::run_in_far_network(
          far, [&] { fd = open_socket(interface, address_, &failure); }, why))
    return false;
  // Running in the far namespace and opening the socket fail separately: the open's reason comes
  // back through `failure`.
  if (fd < 0) {
    *why = failure;
    return false;
  }
  // A blocking receive is the quickest wake-up there is; the time limit only
  // lets the thread notice that it should stop.
  timeval limit = {0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket_ = fd;
  build_ = build;
  // stop() above left this true; the new thread would otherwise return at once.
  stopping_ = false;
  thread_ = std::thread(&responder::answer, this);
  return true;
}

// The join comes before the close because answer() still uses the socket until it returns. A
// second call finds nothing to join or close.
void responder::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void responder::answer() {
  // Confirms are built once; a request changes only the destination and the
  // echoes.
  uint8_t short_confirm[128] = {};
  uint8_t read_confirm[36 + CHUNK] = {};
  uint8_t request[2048];
  // The chunk stays all zeros, so its checksum is computed once, outside the timed exchanges.
  put_le32(read_confirm, 32, checksum32(read_confirm + 36, CHUNK, 0));
  while (!stopping_) {
    sockaddr_ll from = {};
    socklen_t from_length = sizeof from;
    ssize_t length = recvfrom(socket_, request, sizeof request, 0,
                              reinterpret_cast<sockaddr *>(&from), &from_length);
    if (length < 0) continue;  // the time limit, or a signal: look at stopping_
    if (from.sll_pkttype == PACKET_OUTGOING || length < 20) continue;
    uint16_t mmtype = get_le16(request, 15);
    // Requests have the low two bits of the type clear. A confirm such as 0xA069 has bit 0 set and
    // is passed over, so confirms are not answered in turn.
    if ((mmtype & 3) != 0 || get_be16(request, 12) != ETHERTYPE) continue;
    uint8_t *confirm = short_confirm;
    size_t confirm_length = 64;
    if (mmtype == READ_REQ) {
      confirm = read_confirm;
      confirm_length = sizeof read_confirm;
      put_le16(confirm, 26, get_le16(request, 22));
      put_le32(confirm, 28, get_le32(request, 24));
    } else if (mmtype == WRITE_REQ) {
      put_le16(confirm, 23, get_le16(request, 22));
      put_le32(confirm, 25, get_le32(request, 24));
    } else if (mmtype == ATTRIBUTES_REQ) {
      // The build number at 77 to 80 lies beyond the 64 bytes sent for other short confirms.
      confirm_length = 128;
      put_le32(confirm, 77, build_);
    }
    put_headers(confirm, request + 6, address_, static_cast<uint16_t>(mmtype + 1));
    confirm[20] = 0;
    // A refused send is a lost confirm: the requester's time limit shows it.
    [[maybe_unused]] ssize_t sent = send(socket_, confirm, confirm_length, 0);
  }
}

bool floor_requester::open(const std::string &interface, const uint8_t *peer, std::string *why) {
  close();
  uint8_t host[6];
  socket_ = open_socket(interface, host, why);
  if (socket_ < 0) return false;
  // A lost confirm ends the benchmark rather than hanging it.
  timeval limit = {1, 0};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  put_headers(short_request_, peer, host, ATTRIBUTES_REQ);
  put_le32(short_request_, 20, 0x55555555);
  put_headers(read_request_, peer, host, READ_REQ);
  read_request_[20] = 2;
  put_le16(read_request_, 22, CHUNK);
  put_headers(write_request_, peer, host, WRITE_REQ);
  write_request_[20] = 1;
  put_le16(write_request_, 22, CHUNK);
  // The sum covers only the chunk from byte 32 on, so write_exchange() can change the offset at 24
  // without computing it again.
  put_le32(write_request_, 28, checksum32(write_request_ + 32, CHUNK, 0));
  return true;
}

void floor_requester::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

// Reads until the expected confirm arrives, dropping other frames and late confirms for another
// offset. The time limit applies to each receive, so a dropped frame starts the wait anew.
bool floor_requester::exchange(const uint8_t *request, int length, uint16_t confirm, int offset_at,
                               uint32_t offset) {
  if (send(socket_, request, static_cast<size_t>(length), 0) != length) return false;
  for (;;) {
    ssize_t got = recv(socket_, reply_, sizeof reply_, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // 32 bytes cover the furthest echo read here, four bytes at 28.
    if (got < 32 || get_le16(reply_, 15) != confirm) continue;
    if (offset_at == 0 || get_le32(reply_, offset_at) == offset) return true;
  }
}

bool floor_requester::short_exchange() {
  return exchange(short_request_, 64, ATTRIBUTES_REQ + 1, 0, 0);
}

bool floor_requester::write_exchange(uint32_t offset) {
  put_le32(write_request_, 24, offset);
  return exchange(write_request_, 1056, WRITE_REQ + 1, 25, offset);
}

bool floor_requester::read_exchange(uint32_t offset) {
  put_le32(read_request_, 24, offset);
  return exchange(read_request_, 64, READ_REQ + 1, 28, offset);
}

// Sorts its own copy, so the caller's order is kept. No samples give all zeros.
summary summarize(std::vector<double> samples) {
  summary result;
  result.count = samples.size();
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  // An even count takes the lower middle value: of 4 samples, index 1.
  result.median = samples[(samples.size() - 1) / 2];
  // Rounds 99% of the count up: 200 samples give rank 198, index 197; 5 samples give rank 5, the
  // largest.
  size_t rank = (samples.size() * 99 + 99) / 100;  // nearest rank, 1-based
  result.p99 = samples[std::min(rank, samples.size()) - 1];
  double total = 0;
  for (double sample : samples) total += sample;
  result.mean = total / static_cast<double>(samples.size());
  return result;
}

}  // namespace bench
