// Private networks for tests that send real frames. A test process moves
// itself into a network namespace of its own, where it creates veth pairs;
// nothing it sends can reach the host's interfaces, and everything it made
// disappears when the process ends.
//
// Typical use, in a fixture's SetUp on the main thread:
//
//   std::string why;
//   if (!netns::enter_private_network(&why)) GTEST_SKIP() << why;
//   netns::far_network far;
//   ASSERT_TRUE(netns::create_far_network(&far, &why)) << why;
//   ASSERT_TRUE(netns::create_link(far, "plc0", "dev0", 0, &why)) << why;
//
// The test's own namespace then holds lo and plc0 alone, so the tool numbers
// plc0 as nic1; dev0, the far end, sits in `far`, where a scripted peer or a
// simulator started with spawn_in_far_network answers on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netns {

// Moves the calling thread into a new network namespace that holds only a
// loopback interface, with IPv6 off so that the kernel sends no frames of its
// own on the links made later. Threads and processes started afterwards from
// this thread are inside it too; threads started before are not, so call it
// on the main thread before any other starts. Each call gives a fresh
// namespace. Returns false, with the reason in `why`, when the system does not
// permit it (no root, no namespaces, no `ip` command).
bool enter_private_network(std::string *why);

// A second namespace for the far ends of links: interfaces and programs there
// are out of sight of the tool's interface list. It lives while `descriptor`
// is open, and with the process at the latest.
struct far_network {
  int descriptor = -1;
};

bool create_far_network(far_network *far, std::string *why);
void close_far_network(far_network *far);

// Runs the `ip` command with `arguments` in the calling thread's namespace,
// or in `far` when given, and waits for it. True when it exits 0; otherwise
// false with the command and its output in `why`.
bool run_ip(const std::vector<std::string> &arguments, std::string *why,
            const far_network *far = nullptr);

// Creates the veth pair name_a/name_b here, both ends up. An `mtu` above 0
// sets both ends' MTU (to carry frames longer than 1514 bytes); 0 keeps the
// default of 1500.
bool create_veth_pair(const std::string &name_a, const std::string &name_b, int mtu,
                      std::string *why);

// Moves interface `name` from here into `far` and brings it up there.
bool move_to_far_network(const far_network &far, const std::string &name, std::string *why);

// A veth pair with `near_name` here and `far_name` in `far`, both up.
bool create_link(const far_network &far, const std::string &near_name, const std::string &far_name,
                 int mtu, std::string *why);

// Runs `body` on a thread that has joined `far`, and waits for it. Sockets
// opened in `body` belong to `far` for their whole life. False with the reason
// in `why` when the thread cannot join it (`body` then does not run).
bool run_in_far_network(const far_network &far, const std::function<void()> &body,
                        std::string *why);

// Raises the calling thread to the real-time priority the far end of a link
// runs at, so that it answers as promptly as an adapter does however busy
// the processors are; the thread's children start at ordinary priority.
// Without the right to it the thread keeps its priority.
void serve_at_real_time_priority();

// Starts the program `argv[0]` (a path; no search) with `argv` as a process
// inside `far`, at the far end's real-time priority (see
// serve_at_real_time_priority). Its standard output and error go to `output_fd` when that is
// 0 or more, else they stay the test's. Returns its process id, or -1 with
// the reason in `why`. The caller ends it with end_process.
pid_t spawn_in_far_network(const far_network &far, const std::vector<std::string> &argv,
                           std::string *why, int output_fd = -1);

// Sends SIGTERM to `pid`, a process of ours, and waits for it; returns its
// wait status, or -1 when it was not our child.
int end_process(pid_t pid);

// A packet socket bound to `interface` in the calling thread's namespace that
// receives frames of `protocol` (host order; ETH_P_ALL for every frame), with
// the interface's hardware address in `address`. Returns the descriptor, or -1
// with the reason in `why`.
int open_packet_socket(const std::string &interface, uint16_t protocol, uint8_t *address,
                       std::string *why);

// The 6-byte hardware address of interface `name` in the calling thread's
// namespace; false when there is no such interface.
bool interface_address(const std::string &name, uint8_t address[6]);

}  // namespace netns
