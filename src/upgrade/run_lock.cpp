// The run lock: a lock file in the state directory, and a name in the network
// namespace for runs with other state directories. A refused run learns the
// holder from the kernel at once: it never connects to the holder, and so
// never waits on it, however many refused runs came before.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "console/console.h"
#include "upgrade/run_guard.h"
#include "upgrade/state.h"

namespace {

// Byte 0 of the lock file: the lock a run shares with the processes it forks.
constexpr off_t SHARED_BYTE = 0;
// Byte 1: the record lock of the run's own process, which names it.
constexpr off_t NAMING_BYTE = 1;
// A holder may let go between the refusal and the question who it is: the
// lock is then tried again, this many times in all.
constexpr int ATTEMPTS = 5;

// Held for the whole run, and by every process it forks; the kernel closes
// them when the last of those ends.
int lock_descriptor = -1;
int name_descriptor = -1;

// A process found holding a part of the lock.
struct lock_holder {
  pid_t pid = 0;  // 0 when none could be seen
  uid_t uid = 0;  // its real user
};

// A socket bound to the lock's name, as the kernel lists it.
struct bound_socket {
  unsigned long inode;
  uid_t owner;  // the user who made it
  bool owner_known;
};

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...) {
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// The user's name, escaped, or its number when it has none.
std::string user_text(uid_t uid) {
  passwd entry;
  passwd *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return std::to_string(uid);
  char shown[256];
  return escape_text(found->pw_name, shown, sizeof shown);
}

std::string pid_text(pid_t pid) { return pid > 0 ? std::to_string(pid) : "unknown"; }

void refuse_busy(run_lock_outcome *outcome, pid_t pid, uid_t uid) {
  outcome->status = 1;
  outcome->line = "Another plc-upgrade or plcctl is running (pid " + pid_text(pid) + ", user " +
                  user_text(uid) + ")";
}

void refuse_unnamed(run_lock_outcome *outcome) {
  outcome->status = 1;
  outcome->line = "The run lock is taken, by a process that cannot be named";
}

void refuse_error(run_lock_outcome *outcome, const char *reason) {
  outcome->status = 1;
  outcome->line = formatted("Can't take the run lock: %s", reason);
}

// The whole text of a small file of /proc; "" when it cannot be read.
std::string proc_text(const char *path) {
  std::string text;
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return text;
  char block[4096];
  ssize_t got;
  while ((got = read(descriptor, block, sizeof block)) > 0)
    text.append(block, static_cast<size_t>(got));
  close(descriptor);
  return text;
}

// The real user and the parent of process `pid`; false when it has ended.
bool process_status(pid_t pid, uid_t *uid, pid_t *parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::string text = proc_text(path);
  size_t user = text.find("\nUid:");
  size_t parent_at = text.find("\nPPid:");
  if (user == std::string::npos || parent_at == std::string::npos) return false;
  *uid = static_cast<uid_t>(std::strtoul(text.c_str() + user + 5, nullptr, 10));
  *parent = static_cast<pid_t>(std::strtol(text.c_str() + parent_at + 6, nullptr, 10));
  return true;
}

// The processes but this one that hold a descriptor for which `is_target`
// says yes, of those whose descriptors this process may see.
std::vector<pid_t> processes_holding(const std::function<bool(const struct stat &)> &is_target) {
  std::vector<pid_t> found;
  DIR *processes = opendir("/proc");
  if (!processes) return found;
  const pid_t self = getpid();
  while (dirent *process = readdir(processes)) {
    char *end;
    long pid = std::strtol(process->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    // Ended by now, or another user's: either way not a holder to be seen.
    DIR *descriptors = opendir(path);
    if (!descriptors) continue;
    while (dirent *descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      struct stat status;
      if (fstatat(dirfd(descriptors), descriptor->d_name, &status, 0) == 0 && is_target(status)) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
    closedir(descriptors);
  }
  closedir(processes);
  return found;
}

// Of the processes holding a lock, the one the others descend from: the
// run's own, not the workers it forked.
lock_holder eldest_holder(const std::vector<pid_t> &pids) {
  lock_holder eldest;
  for (pid_t pid : pids) {
    uid_t uid;
    pid_t parent;
    if (!process_status(pid, &uid, &parent)) continue;
    bool parent_holds = std::find(pids.begin(), pids.end(), parent) != pids.end();
    if (eldest.pid == 0 || !parent_holds) {
      eldest.pid = pid;
      eldest.uid = uid;
    }
    if (!parent_holds) break;
  }
  return eldest;
}

flock byte_lock(short type, off_t start) {
  flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return lock;
}

bool lock_is_taken(int error_number) { return error_number == EAGAIN || error_number == EACCES; }

// Takes the state directory's lock file; false, with the line, when the run
// may not go on.
bool take_lock_file(run_lock_outcome *outcome) {
  char why[128];
  int descriptor = state_open_lock(RUN_LOCK_FILE, why, sizeof why);
  if (descriptor == -1) {
    char path[PATH_MAX * 4];
    escape_text(state_dir_path(), path, sizeof path);
    refuse_error(outcome, formatted("%s/%s: %s", path, RUN_LOCK_FILE, why).c_str());
    return false;
  }
  // The naming byte first: a run that holds it holds the whole lock a moment
  // later, so a refused run always finds a process to name there.
  bool named = false;
  for (int attempt = 0; attempt < ATTEMPTS && !named; ++attempt) {
    flock naming = byte_lock(F_WRLCK, NAMING_BYTE);
    if (fcntl(descriptor, F_SETLK, &naming) == 0) {
      named = true;
      break;
    }
    if (!lock_is_taken(errno)) {
      refuse_error(outcome, std::strerror(errno));
      close(descriptor);
      return false;
    }
    flock holder = byte_lock(F_WRLCK, NAMING_BYTE);
    uid_t uid;
    pid_t parent;
    if (fcntl(descriptor, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0 &&
        process_status(holder.l_pid, &uid, &parent)) {
      refuse_busy(outcome, holder.l_pid, uid);
      close(descriptor);
      return false;
    }
  }
  if (!named) {
    refuse_unnamed(outcome);
    close(descriptor);
    return false;
  }
  flock shared = byte_lock(F_WRLCK, SHARED_BYTE);
  if (fcntl(descriptor, F_OFD_SETLK, &shared) != 0) {
    int saved = errno;
    if (!lock_is_taken(saved)) {
      refuse_error(outcome, std::strerror(saved));
    } else {
      // The run's own process has ended, killed, and the processes it forked
      // are ending with it: they still hold the lock, and they are named.
      struct stat file;
      lock_holder holder;
      if (fstat(descriptor, &file) == 0)
        holder = eldest_holder(processes_holding([&](const struct stat &status) {
          return status.st_dev == file.st_dev && status.st_ino == file.st_ino;
        }));
      if (holder.pid > 0)
        refuse_busy(outcome, holder.pid, holder.uid);
      else
        refuse_unnamed(outcome);
    }
    close(descriptor);
    return false;
  }
  lock_descriptor = descriptor;
  return true;
}

// The address of `name` in the abstract namespace; returns its length.
socklen_t abstract_address(const char *name, sockaddr_un *address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length + 1 > sizeof address->sun_path) length = sizeof address->sun_path - 1;
  std::memcpy(address->sun_path + 1, name, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// The sockets of this network namespace bound to the abstract `name` and not
// connected (bound, or listening), with their owners, as the kernel's socket
// diagnostics list them: exact names, which no other socket's name can
// imitate. False when the kernel cannot be asked.
bool sockets_bound_to(const char *name, std::vector<bound_socket> *found) {
  int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink == -1) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = (1u << TCP_CLOSE) | (1u << TCP_LISTEN);
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    close(netlink);
    return false;
  }
  std::string wanted(1, '\0');
  wanted += name;
  alignas(nlmsghdr) char buffer[32768];
  bool listed = false;
  bool done = false;
  while (!done) {
    ssize_t got = recv(netlink, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    int length = static_cast<int>(got);
    // The kernel's macros compare the header's unsigned length with the
    // signed count they take; the count stays signed, so that NLMSG_NEXT
    // cannot wrap it past the end of the buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
#pragma GCC diagnostic pop
      if (header->nlmsg_type == NLMSG_DONE) {
        done = listed = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const unix_diag_msg *socket_entry = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
      int rest = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket_entry));
      bound_socket entry = {socket_entry->udiag_ino, 0, false};
      bool named = false;
      for (rtattr *attribute =
               reinterpret_cast<rtattr *>(const_cast<unix_diag_msg *>(socket_entry + 1));
           RTA_OK(attribute, rest); attribute = RTA_NEXT(attribute, rest)) {
        if (attribute->rta_type == UNIX_DIAG_NAME) {
          named = RTA_PAYLOAD(attribute) == wanted.size() &&
                  std::memcmp(RTA_DATA(attribute), wanted.data(), wanted.size()) == 0;
        } else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= 4) {
          uint32_t owner;
          std::memcpy(&owner, RTA_DATA(attribute), sizeof owner);
          entry.owner = static_cast<uid_t>(owner);
          entry.owner_known = true;
        }
      }
      if (named) found->push_back(entry);
    }
  }
  close(netlink);
  return listed;
}

// Takes RUN_LOCK_NAME; false, with the line, when the run may not go on. A
// name held by someone who may not steer a run is passed over with a line.
bool take_lock_name(run_lock_outcome *outcome) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor == -1) {
      refuse_error(outcome, std::strerror(errno));
      return false;
    }
    sockaddr_un address;
    socklen_t size = abstract_address(RUN_LOCK_NAME, &address);
    if (bind(descriptor, reinterpret_cast<sockaddr *>(&address), size) == 0) {
      name_descriptor = descriptor;
      return true;
    }
    int saved = errno;
    close(descriptor);
    if (saved != EADDRINUSE) {
      refuse_error(outcome, std::strerror(saved));
      return false;
    }
    std::vector<bound_socket> sockets;
    if (!sockets_bound_to(RUN_LOCK_NAME, &sockets)) break;
    // Let go in between: the name may be free now.
    if (sockets.empty()) continue;
    const bound_socket bound = sockets[0];
    lock_holder holder = eldest_holder(processes_holding([&](const struct stat &status) {
      return S_ISSOCK(status.st_mode) && status.st_ino == bound.inode;
    }));
    if (!bound.owner_known && holder.pid == 0) continue;
    uid_t owner = bound.owner_known ? bound.owner : holder.uid;
    // Root, or this run's own user, who owns or shares the state directory.
    if (owner == 0 || owner == geteuid()) {
      refuse_busy(outcome, holder.pid, owner);
      return false;
    }
    outcome->ignored = "Ignoring a run lock held by user " + user_text(owner) + " (pid " +
                       pid_text(holder.pid) + ")";
    return true;
  }
  outcome->ignored = "Ignoring a run lock held by a process that cannot be named";
  return true;
}

}  // namespace

run_lock_outcome take_run_lock() {
  run_lock_outcome outcome;
  if (take_lock_file(&outcome)) take_lock_name(&outcome);
  return outcome;
}

run_lock_outcome guard_run() {
  run_lock_outcome outcome = take_run_lock();
  if (outcome.status == 0) install_interrupt_handlers();
  return outcome;
}
