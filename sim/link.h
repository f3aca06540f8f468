// The real edge of the simulator: Ethernet interfaces through AF_PACKET
// sockets, all served by one thread with poll and queues of timed replies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/sim_device.h"

// Opens `interface` for EtherType 0x88E1 frames, in promiscuous mode so that
// frames to the simulated addresses arrive. Returns the socket, or -1 with
// the reason in `error`.
int open_link(const std::string &interface, std::string &error);

// One link the simulator serves: its interface, its socket, the adapters
// behind it, and their replies by the time they are due (a multimap keeps the
// order of replies due at the same moment, such as an unrelated frame before
// its confirm).
struct sim_link {
  std::string interface;
  int socket = -1;
  std::vector<sim_device> devices;
  std::multimap<uint64_t, std::vector<uint8_t>> pending;
};

// Answers the frames on every link with that link's devices until SIGTERM or
// SIGINT arrives (the caller has blocked both and passes their signalfd).
// Frames a socket sent itself are not seen as requests. Returns 0 once
// stopped by a signal, or -1 with the reason in `error` when a link fails.
int serve_links(std::vector<sim_link> &links, int signal_fd, std::string &error);
