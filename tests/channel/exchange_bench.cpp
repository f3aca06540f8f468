// Times request/confirm exchanges (plc_send, then plc_read) with a scripted
// peer over a veth pair in a private network, and prints the distribution.
// Not a test: run it by hand, as root.
//
//   channel_exchange_bench [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "cli/cli.h"
#include "mme/mme.h"
#include "support/netns.h"
#include "support/scripted_peer.h"

int main(int argc, char **argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  // atoi gives 0 for text that is not a number, so such an argument ends up as one exchange.
  if (count < 1) count = 1;
  program_name = "channel_exchange_bench";
  std::string why;
  netns::far_network far;
  // The order matters: the link is created only once the process is inside its private network,
  // and the first step to fail leaves its reason in why.
  if (!netns::enter_private_network(&why) || !netns::create_far_network(&far, &why) ||
      !netns::create_link(far, "plc0", "dev0", 0, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  channel link = {};
  // plc0 is the one Ethernet interface created on this side, hence position 1.
  link.ifindex = 1;
  link.timeout_ms = CHANNEL_TIMEOUT_MS;
  channel_open(&link, HOMEPLUG_ETHERTYPE);

  // The peer answers each DEVICE_VERSION.REQ with its confirm at once.
  scripted_peer peer;
  if (!peer.start(
          "dev0",
          [&](const std::vector<uint8_t> &request) {
            std::vector<uint8_t> confirm(SHORT_REQUEST_LENGTH, 0);
            // The confirm goes back to the request's source address, with the peer's own address
            // as its source.
            encode_ethernet_header(confirm.data(), request.data() + SOURCE_OFFSET, peer.address(),
                                   HOMEPLUG_ETHERTYPE);
            encode_mme_header(confirm.data() + ETHERNET_HEADER_LENGTH, 0, DEVICE_VERSION_CNF);
            return std::vector<peer_reply>{{confirm, 0}};
          },
          &why, &far)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::memcpy(link.peer, peer.address(), ADDRESS_LENGTH);

  std::vector<uint8_t> frame(FRAME_BUFFER_SIZE);
  plc_context context = {};
  context.channel = &link;
  context.frame = frame.data();

  std::vector<double> microseconds;
  int lost = 0;
  // 100 warm-up exchanges come on top, so the default of 5000 runs 5100.
  for (int n = 0; n < count + 100; ++n) {
    begin_request(&context, DEVICE_VERSION_REQ);
    context.frame_length = SHORT_REQUEST_LENGTH;
    // Started after the request is built, so only sending and reading are timed.
    auto start = std::chrono::steady_clock::now();
    plc_send(&context);
    int length = plc_read(&context, 0, DEVICE_VERSION_CNF);
    auto end = std::chrono::steady_clock::now();
    if (length <= 0) {
      // Lost exchanges are counted, warm-up included, but give no sample, so timeouts do not
      // stretch the distribution.
      ++lost;
      continue;
    }
    if (n >= 100)  // the first exchanges warm caches and the ring
      microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  peer.stop();
  channel_close(&link);

  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double share) {
    // Rounds down to a sample that was measured and relies on the sort above: with 5000 samples,
    // 0.99 * 4999 is 4949.01, giving index 4949.
    return microseconds[static_cast<size_t>(share * static_cast<double>(microseconds.size() - 1))];
  };
  // Has to come before at is called, since size() - 1 wraps around when there are no samples.
  if (microseconds.empty()) {
    std::printf("no exchange completed (%d lost)\n", lost);
    return 1;
  }
  std::printf("%zu exchanges, %d lost: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              microseconds.size(), lost, at(0.5), at(0.9), at(0.99), microseconds.back());
  return 0;
}
