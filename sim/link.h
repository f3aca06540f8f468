// The real edge of the simulator: Ethernet interfaces through AF_PACKET
// sockets, all served by one thread with poll and queues of timed replies.
#pragma once

#include <cstdint>
#include <functional>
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
  int socket = -1;  // -1 once the link has ended
  std::vector<sim_device> devices;
  std::multimap<uint64_t, std::vector<uint8_t>> pending;
};

// Called when the link at `index` has gone away (its interface deleted or set
// down) or failed, `why` saying how: its socket is closed and it is served no
// more, while the other links go on.
using link_ended = std::function<void(size_t index, const std::string &why)>;

// Answers the frames on every link with that link's devices until SIGTERM or
// SIGINT arrives (the caller has blocked both and passes their signalfd).
// Frames a socket sent itself are not seen as requests. A link that goes
// away or fails ends alone, through `ended`. Returns 0 once stopped by a
// signal; 1 when no link is left; -1 with the reason in `error` when the
// wait itself fails.
int serve_links(std::vector<sim_link> &links, int signal_fd, const link_ended &ended,
                std::string &error);
