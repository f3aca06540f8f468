// The real edge of the simulator: one Ethernet interface through an AF_PACKET
// socket, served by one thread with poll and a queue of timed replies.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_device.h"

// Opens `interface` for EtherType 0x88E1 frames, in promiscuous mode so that
// frames to the simulated addresses arrive. Returns the socket, or -1 with
// the reason in `error`.
int open_link(const std::string &interface, std::string &error);

// Answers frames on `socket` for `devices` until SIGTERM or SIGINT arrives
// (the caller has blocked both and passes their signalfd). Frames this
// socket sent itself are not seen as requests. Returns 0 once stopped by a
// signal, or -1 with the reason in `error` when the link fails.
int serve_link(int socket, int signal_fd, std::vector<sim_device> &devices, std::string &error);
