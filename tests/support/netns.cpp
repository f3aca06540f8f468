#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace netns {

namespace {

const char *ip_command() {
  for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

std::string system_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// With IPv6 on, every link that comes up sends router solicitations and
// neighbour discovery frames; tests want a wire that carries only their own.
void quiet_ipv6() {
  for (const char *path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a kernel without IPv6 sends none anyway
    [[maybe_unused]] ssize_t written = write(fd, "1", 1);
    close(fd);
  }
}

// Builds the argument vector before fork: between fork and exec the child of
// a threaded process may only make async-signal-safe calls.
std::vector<char *> argument_vector(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// How the far end of a link keeps its timing on a busy machine: a
// simulated adapter answers a request within a millisecond, and the tool
// allows its confirm 50 ms. Beside other work on every processor (a build,
// another test suite) a process of ordinary priority may wait longer than
// that for a processor, and its confirm then arrives late for reasons no
// adapter has. At a real-time priority it runs as soon as its frame comes,
// ahead of every ordinary process, as an adapter's own chip would answer; it
// spends its time waiting, so it takes little from the rest. Without the
// right to it (not root) the far end keeps its ordinary priority.
constexpr int FAR_END_PRIORITY = 10;

}  // namespace

void serve_at_real_time_priority() {
  sched_param priority = {};
  priority.sched_priority = FAR_END_PRIORITY;
  sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
}

namespace {

// fork, join `namespace_fd` when it is 0 or more, point standard output and
// error at `output_fd` when it is 0 or more, raise it to the far end's
// priority when `far_end` is set, exec. Returns the child's pid or -1.
pid_t start_child(const std::vector<std::string> &words, int namespace_fd, int output_fd,
                  bool far_end = false) {
  std::vector<char *> argv = argument_vector(words);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (namespace_fd >= 0 && setns(namespace_fd, CLONE_NEWNET) != 0) _exit(126);
  if (far_end) serve_at_real_time_priority();
  if (output_fd >= 0) {
    dup2(output_fd, STDOUT_FILENO);
    dup2(output_fd, STDERR_FILENO);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

bool enter_private_network(std::string *why) {
  if (!ip_command()) {
    *why = "no ip command: install iproute2 to run the tests on private networks";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = system_text("unshare(CLONE_NEWNET)") +
           " (tests on private networks need root or CAP_SYS_ADMIN)";
    return false;
  }
  quiet_ipv6();
  return true;
}

bool create_far_network(far_network *far, std::string *why) {
  int descriptor = -1;
  std::string failure;
  // unshare moves only the calling thread, so a short-lived thread makes the
  // namespace and the descriptor keeps it alive after the thread is gone.
  std::thread maker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = system_text("unshare(CLONE_NEWNET)");
      return;
    }
    quiet_ipv6();
    descriptor = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) failure = system_text("/proc/thread-self/ns/net");
  });
  maker.join();
  if (descriptor < 0) {
    *why = failure;
    return false;
  }
  close_far_network(far);
  far->descriptor = descriptor;
  return true;
}

void close_far_network(far_network *far) {
  if (far->descriptor >= 0) close(far->descriptor);
  far->descriptor = -1;
}

bool run_ip(const std::vector<std::string> &arguments, std::string *why, const far_network *far) {
  const char *ip = ip_command();
  if (!ip) {
    *why = "no ip command";
    return false;
  }
  std::vector<std::string> words = {ip};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string command;
  for (const std::string &word : words) command += (command.empty() ? "" : " ") + word;

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    *why = system_text("pipe");
    return false;
  }
  pid_t pid = start_child(words, far ? far->descriptor : -1, output[1]);
  close(output[1]);
  if (pid < 0) {
    close(output[0]);
    *why = system_text("fork");
    return false;
  }
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(output[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = command + ": " + (text.empty() ? "failed with status " + std::to_string(status) : text);
  return false;
}

bool create_veth_pair(const std::string &name_a, const std::string &name_b, int mtu,
                      std::string *why) {
  std::vector<std::string> add = {"link", "add", name_a};
  if (mtu > 0) add.insert(add.end(), {"mtu", std::to_string(mtu)});
  add.insert(add.end(), {"type", "veth", "peer", "name", name_b});
  if (mtu > 0) add.insert(add.end(), {"mtu", std::to_string(mtu)});
  return run_ip(add, why) && run_ip({"link", "set", "dev", name_a, "up"}, why) &&
         run_ip({"link", "set", "dev", name_b, "up"}, why);
}

bool move_to_far_network(const far_network &far, const std::string &name, std::string *why) {
  // ip takes a namespace as a file to open; our descriptor is reachable by
  // path from the child until we close it.
  std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(far.descriptor);
  // A move takes the interface down, so it is brought up again over there.
  return run_ip({"link", "set", "dev", name, "netns", path}, why) &&
         run_ip({"link", "set", "dev", name, "up"}, why, &far);
}

bool create_link(const far_network &far, const std::string &near_name, const std::string &far_name,
                 int mtu, std::string *why) {
  return create_veth_pair(near_name, far_name, mtu, why) && move_to_far_network(far, far_name, why);
}

bool run_in_far_network(const far_network &far, const std::function<void()> &body,
                        std::string *why) {
  bool joined = false;
  std::string failure;
  std::thread worker([&] {
    if (setns(far.descriptor, CLONE_NEWNET) != 0) {
      failure = system_text("setns into the far network");
      return;
    }
    joined = true;
    body();
  });
  worker.join();
  if (!joined) *why = failure;
  return joined;
}

pid_t spawn_in_far_network(const far_network &far, const std::vector<std::string> &argv,
                           std::string *why, int output_fd) {
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
    *why = system_text(argv.empty() ? "no program" : argv[0].c_str());
    return -1;
  }
  pid_t pid = start_child(argv, far.descriptor, output_fd, true);
  if (pid < 0) *why = system_text("fork");
  return pid;
}

int end_process(pid_t pid) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Made with protocol 0, which receives nothing, and then bound to the
// interface and protocol, so that no frame of another interface slips in
// between socket and bind.
int open_packet_socket(const std::string &interface, uint16_t protocol, uint8_t *address,
                       std::string *why) {
  unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) {
    *why = system_text(interface.c_str());
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = system_text("socket(AF_PACKET)");
    return -1;
  }
  sockaddr_ll link = {};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(protocol);
  link.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr *>(&link), sizeof link) != 0) {
    *why = system_text(("bind " + interface).c_str());
    close(fd);
    return -1;
  }
  if (!interface_address(interface, address)) {
    *why = interface + ": no Ethernet address";
    close(fd);
    return -1;
  }
  return fd;
}

bool interface_address(const std::string &name, uint8_t address[6]) {
  if (name.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request = {};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  bool found =
      ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  if (found) std::memcpy(address, request.ifr_hwaddr.sa_data, 6);
  close(fd);
  return found;
}

}  // namespace netns
