// Several adapters at once: each in a worker process of its own, which runs
// the very procedure a run without -j runs, so that a fault ends only that
// adapter's work. The parent keeps what belongs to the whole run: the lock
// (inherited by every worker, so held until the last one ends), the order
// of the adapters, the tally, the lines on the terminal and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "console/progress.h"
#include "mme/mme.h"
#include "nvm/nvm.h"
#include "upgrade/pending_records.h"
#include "upgrade/run_guard.h"
#include "upgrade/shared_download.h"
#include "upgrade/sweep.h"

namespace {

// How a worker ends, besides error()'s 1 for a fault.
constexpr int WORKER_UPGRADED = 0;
constexpr int WORKER_CURRENT = 2;
// Its adapter finished in its window, and then an interrupt or a broken
// stream was found: the run ends once every worker has.
constexpr int WORKER_STOPPED = 4;

struct worker {
  pid_t pid;
  int lines;            // the read end of the worker's error stream
  int reports;          // the read end of its status reports
  int downloads;        // its end of the socket its firmware download goes through
  bool downloads_open;  // the worker has not closed its end
  adapter_place adapter;
  std::string partial;  // the start of a line not yet ended
  std::string label;    // its interface's, as its lines name it
  bool stream_ended;    // its error stream closed: it has ended, or is ending
  adapter_state state;  // what it last reported
};

// Read by the signal handler, which forwards each signal to every worker at
// work: the workers run in process groups of their own, so a Ctrl-C on the
// terminal reaches them only through here, once.
volatile sig_atomic_t signals_received = 0;
pid_t worker_pids[MOST_JOBS];
volatile sig_atomic_t worker_pid_count = 0;

void forward_signal(int signal_number) {
  signals_received = signals_received + 1;
  for (int i = 0; i < worker_pid_count; ++i)
    if (worker_pids[i] > 0) kill(worker_pids[i], signal_number);
}

// Whether the run is to stop starting adapters: an interrupt came, or the
// output stream broke.
bool run_stopping() { return signals_received != 0 || output_stream_broken(); }

// The signals are held while a worker is started and while the list of
// workers changes, so that none is forwarded to a half-made list, or runs
// the parent's handler in a new worker.
sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : INTERRUPTING_SIGNALS) sigaddset(&set, signal_number);
  return set;
}
void block_interrupts() {
  sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
void unblock_interrupts() {
  sigset_t set = interrupt_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void install_forwarding() {
  struct sigaction action = {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : INTERRUPTING_SIGNALS) sigaction(signal_number, &action, nullptr);
}

// Forks a process of the run with the interrupts held, in the parent and
// in the child alike, until the caller lets them go (unblock_interrupts):
// none is forwarded to a half-made list of workers, or runs the parent's
// handler in the child. Whatever the streams hold is written first, not once
// more by the child. The child never outlives the run: if the parent is
// killed, the child is too; and it leaves the parent's process group, so
// that a Ctrl-C on the terminal reaches it only through the parent.
pid_t fork_for_run() {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t parent = getpid();
  block_interrupts();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);
  } else if (pid > 0) {
    // At once in the parent too, whichever of the two runs first.
    setpgid(pid, pid);
  }
  return pid;
}

// The worker's side: its adapter from check to verification, exactly as a
// run without -j would take it, then the exit status that tells the parent
// how it ended. A worker killed with the parent leaves its adapter's record
// for the next run to resume.
[[noreturn]] void run_worker(plc_context *context, const std::vector<capture_interface> &interfaces,
                             const adapter_place &adapter, int report_descriptor,
                             int download_socket) {
  run_as_worker(WORKER_STOPPED);
  unblock_interrupts();
  // Reports only for a status line the parent draws: in a log or a pipe
  // they would be work and wake-ups for nothing.
  if (progress_is_enabled())
    progress_report_to(report_descriptor);
  else
    progress_enable(false);

  // The NVM file is read anew for every adapter from a descriptor of its own,
  // so that no two workers move one file offset.
  char own_copy[64];
  std::snprintf(own_copy, sizeof own_copy, "/proc/self/fd/%d", context->nvm_file.descriptor);
  int descriptor = open(own_copy, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) error(1, errno, "%s", context->nvm_file.name);
  close(context->nvm_file.descriptor);
  context->nvm_file.descriptor = descriptor;

  struct channel *channel = context->channel;
  channel->ifindex = adapter.ifindex;
  std::memcpy(channel->peer, adapter.address, ADDRESS_LENGTH);
  // The kernel drops every other station's frames: adapters on one interface
  // never see each other's confirms.
  channel_open_station(channel, HOMEPLUG_ETHERTYPE, interfaces, adapter.address);
  download_through_parent(download_socket, &interfaces);
  device_outcome outcome = check_device(context);
  channel_close(channel);
  std::fflush(stderr);
  _exit(outcome == DEVICE_CURRENT ? WORKER_CURRENT : WORKER_UPGRADED);
}

class worker_pool {
 public:
  worker_pool(plc_context *context, const std::vector<capture_interface> &interfaces,
              const std::vector<adapter_place> &adapters)
      : hub_{context, &interfaces, &adapters, {}, {}}, context_(context), interfaces_(interfaces) {}
  ~worker_pool() { close_download_captures(&hub_); }

  // Starts a worker for `adapter`; a worker that cannot be started ends the
  // run as any fault would, once the others have finished.
  bool start(const adapter_place &adapter) {
    int lines[2];
    int reports[2];
    int downloads[2];
    if (pipe2(lines, O_CLOEXEC) != 0) return false;
    // Packets: each report is read whole.
    if (pipe2(reports, O_CLOEXEC | O_DIRECT) != 0) {
      close(lines[0]);
      close(lines[1]);
      return false;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, downloads) != 0) {
      for (int descriptor : {lines[0], lines[1], reports[0], reports[1]}) close(descriptor);
      return false;
    }
    pid_t pid = fork_for_run();
    if (pid == 0) {
      close(lines[0]);
      close(reports[0]);
      close(downloads[0]);
      for (worker &other : workers_) {
        close(other.lines);
        close(other.reports);
        close(other.downloads);
      }
      dup2(lines[1], STDERR_FILENO);
      close(lines[1]);
      run_worker(context_, interfaces_, adapter, reports[1], downloads[1]);
    }
    int saved = errno;
    close(lines[1]);
    close(reports[1]);
    close(downloads[1]);
    if (pid < 0) {
      unblock_interrupts();
      close(lines[0]);
      close(reports[0]);
      close(downloads[0]);
      errno = saved;
      return false;
    }
    worker_pids[worker_pid_count] = pid;
    worker_pid_count = worker_pid_count + 1;
    unblock_interrupts();
    fcntl(lines[0], F_SETFL, O_NONBLOCK);
    fcntl(reports[0], F_SETFL, O_NONBLOCK);
    worker started = {};
    started.pid = pid;
    started.lines = lines[0];
    started.reports = reports[0];
    started.downloads = downloads[0];
    started.downloads_open = true;
    started.adapter = adapter;
    started.label = channel_label(context_->channel->flags, adapter.ifindex,
                                  interfaces_[static_cast<size_t>(adapter.ifindex) - 1]);
    started.state = {ADAPTER_BUSY, 0};
    workers_.push_back(started);
    return true;
  }

  int at_work() const { return static_cast<int>(workers_.size()); }

  // Relays what the workers wrote, line by whole line, until something
  // happens or `wait_ms` passes; then collects the workers that ended, each
  // once its stream is drained. Calls `ended` with each one's wait status.
  template <typename Ended>
  void pump(int wait_ms, Ended ended) {
    std::vector<pollfd> watched;
    for (const worker &w : workers_) {
      watched.push_back({w.lines, POLLIN, 0});
      watched.push_back({w.reports, POLLIN, 0});
      // A closed end stays readable: it is watched no more.
      watched.push_back({w.downloads_open ? w.downloads : -1, POLLIN, 0});
    }
    wait_ms = watch_downloads(&hub_, &watched, wait_ms);
    if (poll(watched.data(), watched.size(), wait_ms) > 0) {
      for (size_t i = 0; i < workers_.size(); ++i) {
        worker &w = workers_[i];
        if (watched[3 * i].revents)
          while (relay_lines(&w)) {
          }
        if (watched[3 * i + 1].revents) take_reports(&w);
        if (watched[3 * i + 2].revents)
          w.downloads_open = take_download_request(&hub_, w.downloads, w.adapter);
      }
    }
    advance_downloads(&hub_);
    // A worker's error stream closes only when it ends: only then is it
    // waited for, so that a busy run does not ask the kernel about every
    // worker at every line.
    for (size_t i = 0; i < workers_.size();) {
      worker &w = workers_[i];
      int status = -1;  // a worker that cannot be waited for counts as a fault
      if (!w.stream_ended) {
        ++i;
        continue;
      }
      while (waitpid(w.pid, &status, 0) == -1 && errno == EINTR) {
      }
      if (!w.partial.empty()) {
        w.partial += '\n';
        show_worker_line(w, w.partial);
      }
      forget_download(&hub_, w.downloads);
      close(w.lines);
      close(w.reports);
      close(w.downloads);
      block_interrupts();
      forget_pid(w.pid);
      unblock_interrupts();
      workers_.erase(workers_.begin() + static_cast<long>(i));
      ended(status);
    }
    show_status();
  }

 private:
  // Reads what is there; true while more may follow.
  bool relay_lines(worker *w) {
    char buffer[4096];
    ssize_t got = read(w->lines, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    // Nothing more for now (EAGAIN), or ever (0, the worker ended).
    if (got == 0) w->stream_ended = true;
    if (got <= 0) return false;
    w->partial.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = w->partial.find('\n')) != std::string::npos) {
      show_worker_line(*w, w->partial.substr(0, end + 1));
      w->partial.erase(0, end + 1);
    }
    return true;
  }

  void take_reports(worker *w) {
    uint8_t bytes[WORKER_REPORT_SIZE];
    worker_report report;
    while (read(w->reports, bytes, sizeof bytes) == WORKER_REPORT_SIZE)
      if (decode_worker_report(bytes, &report) == 0) w->state = report.state;
  }

  // Every worker behind an interface whose link went down says so before
  // its own lines, and so does this process when a download it sends
  // fails on it: the interface is named once for them all.
  void show_worker_line(const worker &w, const std::string &line) {
    if (line == link_down_line(w.label.c_str()))
      report_link_down(w.label.c_str());
    else
      show_line(line);
  }

  void show_line(const std::string &line) {
    progress_erase();
    // One write for the whole line, so that no other line comes inside it;
    // a closed stream loses the line, never the adapters' work.
    (void)write_fully(STDERR_FILENO, line.data(), line.size());
  }

  void show_status() {
    if (!progress_is_enabled()) return;
    std::vector<adapter_state> states;
    for (const worker &w : workers_) {
      states.push_back(w.state);
      download_state(&hub_, w.downloads, &states.back());
    }
    progress_show_work(states.data(), static_cast<int>(states.size()));
  }

  static void forget_pid(pid_t pid) {
    for (int i = 0; i < worker_pid_count; ++i)
      if (worker_pids[i] == pid) {
        worker_pids[i] = worker_pids[worker_pid_count - 1];
        worker_pid_count = worker_pid_count - 1;
        return;
      }
  }

  download_hub hub_;
  plc_context *context_;
  const std::vector<capture_interface> &interfaces_;
  std::vector<worker> workers_;
};

// Appends the adapters of `found`, all on one interface, to `queue`, but for
// one seen on an earlier interface too (two interfaces bridged to one link):
// it gets one worker, for two at once would upgrade it twice over.
void queue_new_adapters(const std::vector<adapter_place> &found,
                        std::vector<adapter_place> *queue) {
  size_t earlier = queue->size();
  for (const adapter_place &adapter : found) {
    bool seen = false;
    for (size_t k = 0; k < earlier && !seen; ++k)
      seen = std::memcmp((*queue)[k].address, adapter.address, ADDRESS_LENGTH) == 0;
    if (!seen) queue->push_back(adapter);
  }
}

// The discovery of one interface in a process of its own. A discovery is
// mostly the wait for the line to fall quiet, so every interface after the
// first is discovered at once, beside the first, rather than each after the
// one before; the run still takes their adapters interface by interface.
struct discovery {
  pid_t pid;
  int places;  // the read end of its list of adapter_place records
  int lines;   // the read end of its error stream
};

// Starts the discovery of the interface at `ifindex`; pid -1 when it cannot
// be started (the parent then discovers it itself, when its turn comes).
discovery start_discovery(plc_context *context, const std::vector<capture_interface> &interfaces,
                          int ifindex) {
  discovery started = {-1, -1, -1};
  int places[2];
  int lines[2];
  if (pipe2(places, O_CLOEXEC) != 0) return started;
  if (pipe2(lines, O_CLOEXEC) != 0) {
    close(places[0]);
    close(places[1]);
    return started;
  }
  pid_t pid = fork_for_run();
  if (pid == 0) {
    // Deaf to the parent's forwarding too: an interrupt ends the run's
    // discoveries through the parent alone.
    for (int signal_number : INTERRUPTING_SIGNALS) signal(signal_number, SIG_DFL);
    unblock_interrupts();
    close(places[0]);
    close(lines[0]);
    dup2(lines[1], STDERR_FILENO);
    close(lines[1]);
    progress_enable(false);
    std::vector<adapter_place> found;
    context->channel->ifindex = ifindex;
    visit_interface(context, interfaces, LAST_ANSWERED_FIRST, note_adapter_place, &found);
    std::fflush(stderr);
    bool written = write_fully(places[1], found.data(), found.size() * sizeof(adapter_place)) == 0;
    _exit(written ? 0 : 1);
  }
  unblock_interrupts();
  close(places[1]);
  close(lines[1]);
  if (pid < 0) {
    close(places[0]);
    close(lines[0]);
    return started;
  }
  return {pid, places[0], lines[0]};
}

// Everything left on `descriptor`, to its end.
std::string read_to_end(int descriptor) {
  std::string read_so_far;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_so_far;
    read_so_far.append(buffer, static_cast<size_t>(got));
  }
}

// Waits for the discovery to end and writes its lines, as the run would have
// written them had it discovered the interface itself now; its adapters go
// into `found`. False when it failed: its lines say how.
bool finish_discovery(discovery *started, std::vector<adapter_place> *found) {
  std::string places = read_to_end(started->places);
  std::string lines = read_to_end(started->lines);
  int status = -1;
  while (waitpid(started->pid, &status, 0) == -1 && errno == EINTR) {
  }
  close(started->places);
  close(started->lines);
  started->pid = -1;
  if (!lines.empty()) {
    progress_erase();
    (void)write_fully(STDERR_FILENO, lines.data(), lines.size());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  found->resize(places.size() / sizeof(adapter_place));
  std::memcpy(found->data(), places.data(), found->size() * sizeof(adapter_place));
  return true;
}

// Ends a discovery whose adapters the run no longer needs.
void abandon_discovery(discovery *started) {
  if (started->pid == -1) return;
  kill(started->pid, SIGKILL);
  while (waitpid(started->pid, nullptr, 0) == -1 && errno == EINTR) {
  }
  close(started->places);
  close(started->lines);
  started->pid = -1;
}

}  // namespace

int upgrade_in_parallel(plc_context *context, int jobs, run_tally *tally,
                        const std::vector<std::string> &names) {
  std::vector<capture_interface> interfaces;
  if (capture_interfaces(&interfaces) < 0) return 0;
  const std::vector<int> chosen = chosen_interfaces(interfaces, names);
  install_forwarding();

  std::vector<adapter_place> queue;
  worker_pool pool(context, interfaces, queue);
  size_t next = 0;
  size_t interfaces_walked = 0;
  // The records of adapters that did not answer discovery, looked for once
  // every discovered adapter's worker has ended: the run's own process sends
  // their downloads, so it cannot poll while any is at work.
  bool records_looked_for = false;
  std::vector<adapter_place> pending;
  bool fault = false;
  bool stopped = false;
  auto ended = [&](int status) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == WORKER_UPGRADED)
      tally->upgraded++;
    else if (code == WORKER_CURRENT)
      tally->current++;
    else if (code == WORKER_STOPPED)
      stopped = true;
    else if (signals_received == 0)
      fault = true;
  };

  // Every interface after the first is discovered beside it.
  std::vector<discovery> discoveries(interfaces.size() + 1, discovery{-1, -1, -1});
  for (size_t k = 1; k < chosen.size(); ++k)
    discoveries[static_cast<size_t>(chosen[k])] = start_discovery(context, interfaces, chosen[k]);

  for (;;) {
    bool starting = !fault && !stopped && !run_stopping();
    while (starting && pool.at_work() < jobs) {
      if (next == queue.size()) {
        if (interfaces_walked == chosen.size()) {
          if (records_looked_for || pool.at_work() != 0) break;
          records_looked_for = true;
          if (look_for_pending_adapters(context, interfaces, chosen, queue, &pending,
                                        run_stopping) != 0) {
            tally->unfinished++;
            break;
          }
          for (const adapter_place &adapter : pending)
            if (adapter.ifindex != 0) queue.push_back(adapter);
          continue;
        }
        int ifindex = chosen[interfaces_walked++];
        std::vector<adapter_place> found;
        discovery &started = discoveries[static_cast<size_t>(ifindex)];
        if (started.pid == -1) {
          context->channel->ifindex = ifindex;
          visit_interface(context, interfaces, LAST_ANSWERED_FIRST, note_adapter_place, &found);
        } else if (!finish_discovery(&started, &found)) {
          // As a fault of an adapter: the adapters at work finish, and no
          // other starts.
          fault = true;
          break;
        }
        queue_new_adapters(found, &queue);
        continue;
      }
      if (!pool.start(queue[next])) {
        error(0, errno, "Can't start a worker");
        fault = true;
        break;
      }
      ++next;
    }
    if (pool.at_work() == 0) break;
    pool.pump(100, ended);
  }
  for (discovery &started : discoveries) abandon_discovery(&started);
  progress_erase();
  if (signals_received >= 2) end_run(1);
  // After every other adapter; a search that an interrupt cut short names
  // none, for its silence proves nothing.
  if (!stopped && !run_stopping()) name_silent_adapters(pending, tally);
  if (fault) end_run(1);
  if (stopped || run_stopping()) error(1, 0, "Interrupted");
  return static_cast<int>(chosen.size());
}
