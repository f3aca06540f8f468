// upgrade_bench: whole runs of plc-upgrade against plc-sim, set beside the
// protocol's floor. In a private network, each of the tool's interfaces leads
// over a veth pair to a far namespace where plc-sim plays the devices, with
// no restart time and no confirm delay. A separate veth pair, out of the
// tool's sight, carries the floor: one round trip for each exchange that the
// run makes, at the median pace of bare packet sockets against a responder
// that answers at once, plus every time limit that the protocol must wait out
// in silence. Floor and runs alternate, so that the machine's noise falls on
// both. Prints the
// results as rows of the benchmark table.
//
//   upgrade_bench [--rounds N] [--parallel-rounds N] [--no-scale] [--work FOLDER]
//
// --parallel-rounds: the rounds of the runs of several adapters at once
// (-j), each round some 60 seconds; as many as --rounds when not given.
//
// Its files go into FOLDER (default: a new folder in /tmp, removed at the
// end). scripts/bench runs it as the first process of a PID namespace of its
// own, so that no plc-sim outlives it even when it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_link.h"
#include "netns.h"
#include "send_log.h"

namespace {

constexpr uint32_t CHUNK = 1024;
constexpr double READ_LIMIT_US = 50000;  // the channel's read time limit
constexpr uint32_t OUT_OF_DATE_BUILD = 4100;
constexpr uint32_t CURRENT_BUILD = 4235;
// A long run against plc-sim on a loaded machine meets, now and then, a
// confirm later than the 50 ms read limit, which ends it.
constexpr int ATTEMPTS = 5;

// The simulators running now, and the folder to remove at the end: an
// early exit still ends and removes them.
std::vector<pid_t> running_sims;
std::string folder_to_remove;

void clean_up() {
  for (pid_t pid : running_sims) netns::end_process(pid);
  running_sims.clear();
  if (!folder_to_remove.empty()) std::filesystem::remove_all(folder_to_remove);
}

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "upgrade_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs `words` here and waits; true when it exits 0.
bool run_program(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t chunks(uint32_t length) { return (length + CHUNK - 1) / CHUNK; }

// What one run asks of the wire, counted from the protocol: the exchanges by
// shape and the reads that must run out their whole time limit in silence.
struct wire_work {
  uint32_t short_exchanges = 0;  // 64-byte request, short confirm
  uint32_t read_exchanges = 0;   // READ_MODULE: 64-byte request, 1060-byte confirm
  uint32_t write_exchanges = 0;  // WRITE_MODULE: 1056-byte request, short confirm
  uint32_t silent_reads = 0;     // each READ_LIMIT_US
  uint32_t capture_sockets = 0;  // each set up and released once
};

struct device {
  bool out_of_date;
  int pib_variant;  // 1 or 2
  int restart_ms;
};

struct scenario {
  std::string label;
  std::vector<std::vector<device>> interfaces;
  int out_of_date = 0;
  int current = 0;
};

// Every fourth device behind an interface is current; the PIB variants take
// turns.
scenario make_scenario(const std::string &label, int interfaces, int devices_each) {
  scenario s;
  s.label = label;
  for (int i = 0; i < interfaces; ++i) {
    std::vector<device> devices;
    for (int d = 0; d < devices_each; ++d) {
      bool out_of_date = devices_each == 1 || d % 4 != 3;
      devices.push_back({out_of_date, d % 2 + 1, 0});
      ++(out_of_date ? s.out_of_date : s.current);
    }
    s.interfaces.push_back(devices);
  }
  return s;
}

// Every device out of date, each restart taking `restart_ms`: the rows of
// several adapters at once, where the restarts are what overlaps.
scenario out_of_date_scenario(const std::string &label, int interfaces, int devices_each,
                              int restart_ms) {
  scenario s;
  s.label = label;
  for (int i = 0; i < interfaces; ++i) {
    std::vector<device> devices;
    for (int d = 0; d < devices_each; ++d) devices.push_back({true, d % 2 + 1, restart_ms});
    s.out_of_date += devices_each;
    s.interfaces.push_back(devices);
  }
  return s;
}

struct sample_files {
  uint32_t nvm_length;
  uint32_t user_pib_length[3];  // by variant
  uint32_t factory_pib_length[3];
};

// The protocol's own count for a run over `s`. With no restart time the
// simulated device swallows exactly the first poll after a restarting
// confirm and answers the next one, so each restart costs one silent poll
// and one answered poll, and no poll interval is ever slept.
wire_work count_work(const scenario &s, const sample_files &files) {
  wire_work work;
  for (const auto &devices : s.interfaces) {
    // Discovery: the request with its confirms, then a read that brings
    // nothing. The interface's capture socket serves the whole walk over it.
    work.short_exchanges += 1;
    work.silent_reads += 1;
    work.capture_sockets += 1;
    for (const device &d : devices) {
      work.short_exchanges += 2;  // the first poll is answered; the build number
      if (!d.out_of_date) continue;
      uint32_t user = files.user_pib_length[d.pib_variant];
      uint32_t factory = files.factory_pib_length[d.pib_variant];
      work.read_exchanges += chunks(user) + chunks(factory);
      work.write_exchanges += chunks(files.nvm_length) + chunks(factory) + chunks(user);
      // FACTORY_DEFAULTS, KEYED_FLASH, FLASH_MODULE, and the answered poll
      // after each restart.
      work.short_exchanges += 3 + 3;
      // The read after the factory defaults' confirm, and each restart's
      // silent poll.
      work.silent_reads += 1 + 3;
    }
  }
  return work;
}

std::string device_file(const scenario &s, size_t interface) {
  std::string text = "{\"devices\": [\n";
  const auto &devices = s.interfaces[interface];
  for (size_t d = 0; d < devices.size(); ++d) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "  {\"address\": \"00:B0:52:%02zX:%02zX:%02zX\", \"build\": %u, "
                  "\"pib_variant\": %d, \"restart_ms\": %d, \"reply_delay_ms\": 0}%s\n",
                  interface + 1, d >> 8, d & 0xFF,
                  devices[d].out_of_date ? OUT_OF_DATE_BUILD : CURRENT_BUILD,
                  devices[d].pib_variant, devices[d].restart_ms, d + 1 < devices.size() ? "," : "");
    text += line;
  }
  return text + "]}\n";
}

struct paths {
  std::string tool, sim, work, send_log;
};

// plc-sim started anew behind every interface of `s`, its files in
// `folder`: one process for all of them, or one for each when
// `one_per_link`.
void start_sims(const paths &p, const scenario &s, netns::far_network &far,
                const std::string &folder, bool one_per_link = true) {
  std::string why;
  std::vector<std::string> arguments = {p.sim};
  for (size_t i = 0; i < s.interfaces.size(); ++i) {
    std::string devices = folder + "/devices" + std::to_string(i) + ".json";
    std::ofstream(devices) << device_file(s, i);
    arguments.insert(arguments.end(), {"-i", "dev" + std::to_string(i), "-d", devices});
    if (!one_per_link && i + 1 < s.interfaces.size()) continue;
    std::string log = folder + "/sim" + std::to_string(i) + ".log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = netns::spawn_in_far_network(far, arguments, &why, fd);
    close(fd);
    if (pid < 0) fail(why);
    running_sims.push_back(pid);
    arguments = {p.sim};
    // It says so once its sockets are open.
    bool ready = false;
    for (int wait = 0; wait < 500 && !ready; ++wait) {
      ready = read_file(log).find("devices on") != std::string::npos;
      if (!ready) usleep(10000);
    }
    if (!ready) fail("plc-sim did not start: " + read_file(log));
  }
}

// Ends the simulators; returns the processor time they used, microseconds.
double stop_sims() {
  double cpu_us = 0;
  long tick_us = 1000000 / sysconf(_SC_CLK_TCK);
  for (pid_t sim : running_sims) {
    // utime and stime, the 14th and 15th fields, follow the name's last ')'.
    std::string stat = read_file("/proc/" + std::to_string(sim) + "/stat");
    size_t close = stat.rfind(')');
    unsigned long user = 0, system = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
      cpu_us += static_cast<double>((user + system) * static_cast<unsigned long>(tick_us));
    netns::end_process(sim);
  }
  running_sims.clear();
  return cpu_us;
}

// How much memory a run's processes held together, sampled from /proc while
// it ran: the tool and every process it started (its workers).
struct memory_use {
  long pss_kib = 0;   // the largest sum of proportional set sizes at one sample
  long rss_kib = 0;   // the largest sum of resident sizes at one sample
  int processes = 0;  // the most processes at one sample
};

// One line of the tool's output and when the bench read it.
struct timed_line {
  double time_us;
  std::string text;
};

struct run_result {
  bool ok = false;
  double start_us = 0, wall_us = 0, cpu_us = 0;
  long peak_rss_kib = 0;
  std::vector<sent_frame> sent;  // from the send log
  std::vector<timed_line> lines;
  memory_use memory;
  double exit_us = 0;
  std::string why;
};

// How a run is made: `jobs` above 1 is passed as -j; the send log is loaded
// when `log_sends` (its notes grow with the frames sent, and the workers of
// -j would share its one file, so most runs go without it); the memory of
// the run's processes is sampled every few milliseconds when
// `sample_memory`, which costs time, so timed runs go without it.
struct run_options {
  int jobs = 1;
  bool log_sends = false;
  bool sample_memory = false;
};

// The parent process id of `pid`, from /proc; -1 when it has gone.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces: the fields follow its last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int parent = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// `root` and every process below it. The bench runs in a PID namespace of
// its own, so /proc holds only its own few processes.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // process, parent
  if (DIR *proc = opendir("/proc")) {
    while (dirent *entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid > 0) all.push_back({pid, parent_of(pid)});
    }
    closedir(proc);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto &[pid, parent] : all)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

// The value in kB of the line `name` (e.g. "Pss:") of a /proc file's text.
long kib_field(const std::string &text, const char *name) {
  size_t at = text.find(std::string("\n") + name);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 1 + std::strlen(name));
}

// One sample of the memory of `root`'s process tree into `use`.
void sample_memory(pid_t root, memory_use *use) {
  long pss = 0, rss = 0;
  std::vector<pid_t> tree = process_tree(root);
  for (pid_t pid : tree) {
    std::string folder = "/proc/" + std::to_string(pid);
    // smaps_rollup starts with the mapping range, not a newline: one is put
    // before it so that its first field is found like the others.
    std::string rollup = "\n" + read_file(folder + "/smaps_rollup");
    pss += kib_field(rollup, "Pss:");
    rss += kib_field(rollup, "Rss:");
  }
  use->pss_kib = std::max(use->pss_kib, pss);
  use->rss_kib = std::max(use->rss_kib, rss);
  use->processes = std::max(use->processes, static_cast<int>(tree.size()));
}

// One run of plc-upgrade over `s`, timed from fork to exit. Its output comes
// through a pipe, each line stamped as it arrives.
run_result run_tool(const paths &p, const scenario &s, const std::string &folder,
                    const run_options &how) {
  run_result result;
  std::string nvm = p.work + "/sample.nvm";
  std::string log = folder + "/send.log";
  std::vector<std::string> words = {p.tool, "-N", nvm};
  if (how.jobs > 1) words.insert(words.begin() + 1, {"-j", std::to_string(how.jobs)});
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The state directory is the run's folder: backups and records are
  // removed with it.
  std::string preload = "LD_PRELOAD=" + p.send_log, log_name = "PLC_SEND_LOG=" + log;
  std::string state = "PLC_UPGRADE_STATE_DIR=" + folder;
  std::vector<char *> environment = {state.data(), nullptr};
  if (how.log_sends) environment = {state.data(), preload.data(), log_name.data(), nullptr};
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  result.start_us = bench::now_us();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    execve(argv[0], argv.data(), environment.data());
    _exit(127);
  }
  close(output[1]);
  // The pipe ends when the tool and its workers have closed it; wait4 then
  // returns once the tool has exited.
  std::string output_text, partial;
  for (;;) {
    pollfd watched = {output[0], POLLIN, 0};
    int ready = poll(&watched, 1, how.sample_memory ? 5 : -1);
    if (how.sample_memory) sample_memory(pid, &result.memory);
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    double now = bench::now_us();
    output_text.append(buffer, static_cast<size_t>(got));
    partial.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      result.lines.push_back({now, partial.substr(0, end)});
      partial.erase(0, end + 1);
    }
  }
  close(output[0]);
  int status = 0;
  rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall_us = bench::now_us() - result.start_us;
  // The tool's own peak, or that of the largest worker it waited for.
  result.peak_rss_kib = usage.ru_maxrss;
  // The tool's and every waited-for worker's.
  result.cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);

  char summary[64];
  std::snprintf(summary, sizeof summary, "Current %d Upgraded %d\n", s.current, s.out_of_date);
  int expected = s.current > 0 ? 2 : 0;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == expected &&
              output_text.find(summary) != std::string::npos;
  if (!result.ok) {
    // The summary, or the line that ended the run, says what went wrong.
    std::string last = result.lines.empty() ? partial : result.lines.back().text;
    result.why = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                 ", \"" + last + "\" where \"" + std::string(summary, std::strlen(summary) - 1) +
                 "\" was due";
  }

  // The send log's records end at the first with no time. The tool has
  // exited when wait4 returns: that, not any moment inside it, is its exit.
  std::string notes = read_file(log);
  for (size_t at = 0; at + sizeof(sent_frame) <= notes.size(); at += sizeof(sent_frame)) {
    sent_frame note;
    std::memcpy(&note, notes.data() + at, sizeof note);
    if (note.time_us == 0) break;
    result.sent.push_back({note.time_us, note.mmtype});
  }
  result.exit_us = result.start_us + result.wall_us;
  return result;
}

double median(std::vector<double> values) { return bench::summarize(std::move(values)).median; }

// The round trips of `work` at `floor`'s pace: each kind of exchange timed
// back to back (up to SAMPLES of each), its median round trip counted once
// per exchange of the run. Medians, so that a stall of the machine during the
// replay does not raise the floor; microseconds.
double round_trips_us(bench::floor_requester &floor, const wire_work &work) {
  constexpr uint32_t SAMPLES = 4096;
  std::vector<double> times;
  auto median_of = [&](uint32_t count, auto exchange) {
    times.clear();
    for (uint32_t i = 0; i < std::min(count, SAMPLES); ++i) {
      double start = bench::now_us();
      if (!exchange(i)) fail("replay: an exchange failed");
      times.push_back(bench::now_us() - start);
    }
    return count * median(times);
  };
  return median_of(work.short_exchanges, [&](uint32_t) { return floor.short_exchange(); }) +
         median_of(work.read_exchanges,
                   [&](uint32_t i) { return floor.read_exchange((i % 16) * CHUNK); }) +
         median_of(work.write_exchanges,
                   [&](uint32_t i) { return floor.write_exchange(i * CHUNK); });
}

// Where one device's run spends its time, from the send log: the parts that
// are neither a round trip nor a time limit.
struct breakdown {
  double startup_ms = 0;  // fork to the first frame: start, interfaces, capture
  double backup_ms = 0;   // last user PIB chunk to FACTORY_DEFAULTS: stamping, backup file
  double flash_ms = 0;    // KEYED_FLASH to the next frame: the device writing its flash
  double chunk_us = 0;    // median download chunk, request to request
  double exit_ms = 0;     // last frame to the tool's exit, as wait4 sees it
};

breakdown break_down(const run_result &r) {
  breakdown b;
  const auto &sent = r.sent;
  if (sent.empty()) return b;
  b.startup_ms = (sent.front().time_us - r.start_us) / 1000;
  b.exit_ms = (r.exit_us - sent.back().time_us) / 1000;
  std::vector<double> chunks;
  for (size_t i = 1; i < sent.size(); ++i) {
    double gap = sent[i].time_us - sent[i - 1].time_us;
    if (sent[i].mmtype == 0xA07C) b.backup_ms = gap / 1000;
    if (sent[i - 1].mmtype == 0xA080) b.flash_ms = gap / 1000;
    if (sent[i].mmtype == 0xA020 && sent[i - 1].mmtype == 0xA020) chunks.push_back(gap);
  }
  b.chunk_us = median(chunks);
  return b;
}

// The kernel's set-up and release of a bare packet socket bound to
// `interface`: the median of `count` opened and closed in a row;
// microseconds. Every capture socket a run opens costs at least this,
// whatever library opens it.
double capture_socket_us(const std::string &interface, int count) {
  const uint8_t nobody[6] = {};
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    std::string why;
    double start = bench::now_us();
    {
      bench::floor_requester bare;
      if (!bare.open(interface, nobody, &why)) fail(why);
    }
    times.push_back(bench::now_us() - start);
  }
  return median(times);
}

struct measured {
  // floor_us counts the round trips, the silent reads and the capture
  // sockets, each socket at socket_us.
  double wall_us = 0, floor_us = 0, socket_us = 0, sim_replay_us = 0, cpu_us = 0;
  long peak_rss_kib = 0;
  int runs = 0, lost = 0;
  breakdown parts;
  std::string failure;  // why the last attempt failed when every attempt did
};

// `rounds` runs on fresh simulators, each just after a replay of its floor
// (round trips, then capture sockets opened and closed on the tool's first
// interface) and, for one device, of the same exchanges against the
// simulator itself. A
// run that fails (a 50 ms stall on a loaded machine ends one now and then)
// is tried again, up to ATTEMPTS times in all.
measured measure(const paths &p, const scenario &s, const wire_work &work, netns::far_network &far,
                 bench::floor_requester &floor, int rounds, int *run_number) {
  measured m;
  std::vector<double> walls, floors, sockets, replays, cpus;
  std::vector<breakdown> parts;
  bool one_device = s.out_of_date + s.current == 1;
  for (int round = 0; round < rounds; ++round) {
    run_result r;
    for (int attempt = 0; attempt < ATTEMPTS && !r.ok; ++attempt) {
      std::string folder = p.work + "/run" + std::to_string(++*run_number);
      std::filesystem::create_directories(folder);
      start_sims(p, s, far, folder);
      double floor_time = round_trips_us(floor, work) + work.silent_reads * READ_LIMIT_US;
      double socket_time = capture_socket_us("plc0", 11);
      double sim_time = 0;
      if (one_device) {
        bench::floor_requester direct;
        std::string why;
        const uint8_t device[6] = {0x00, 0xB0, 0x52, 0x01, 0x00, 0x00};
        if (!direct.open("plc0", device, &why)) fail(why);
        sim_time = round_trips_us(direct, work);
      }
      run_options how;
      how.log_sends = one_device;
      r = run_tool(p, s, folder, how);
      stop_sims();
      std::filesystem::remove_all(folder);
      if (!r.ok) {
        ++m.lost;
        std::fprintf(stderr, "upgrade_bench: %s: a run failed: %s\n", s.label.c_str(),
                     r.why.c_str());
        continue;
      }
      floors.push_back(floor_time);
      sockets.push_back(socket_time);
      replays.push_back(sim_time);
    }
    if (!r.ok) {
      m.failure = r.why;
      break;
    }
    walls.push_back(r.wall_us);
    cpus.push_back(r.cpu_us);
    parts.push_back(break_down(r));
    m.peak_rss_kib = std::max(m.peak_rss_kib, r.peak_rss_kib);
    ++m.runs;
  }
  // The best of the rounds, for the runs as for their floors: the machine's
  // noise only ever adds time, and on this kind of virtual machine a round
  // trip costs several times more while the processors sit idle than while
  // they are busy, which a round's floor and its run do not always share.
  auto best = [](const std::vector<double> &values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  };
  m.wall_us = best(walls);
  m.socket_us = best(sockets);
  m.floor_us = best(floors) + work.capture_sockets * m.socket_us;
  m.sim_replay_us = best(replays);
  m.cpu_us = median(cpus);
  auto part = [&](double breakdown::*field) {
    std::vector<double> values;
    for (const breakdown &b : parts) values.push_back(b.*field);
    return median(values);
  };
  m.parts = {part(&breakdown::startup_ms), part(&breakdown::backup_ms), part(&breakdown::flash_ms),
             part(&breakdown::chunk_us), part(&breakdown::exit_ms)};
  return m;
}

// Makes the tool's interfaces exactly plc0 .. plc<wanted - 1>, each led to
// dev<i> in `far`: the tool walks every interface it sees, so only those of
// the scenario may exist while it runs.
void set_links(netns::far_network &far, int *links, int wanted) {
  std::string why;
  while (*links < wanted) {
    std::string n = std::to_string(*links);
    if (!netns::create_link(far, "plc" + n, "dev" + n, 0, &why)) fail(why);
    ++*links;
  }
  while (*links > wanted) {
    --*links;
    // Either end of a veth pair takes the other with it.
    if (!netns::run_ip({"link", "del", "plc" + std::to_string(*links)}, &why)) fail(why);
  }
}

// Where a run of several adapters spends its time, from the moments its
// lines arrived: each adapter's work runs from its "Firmware is out-of-date"
// line to its "Firmware upgraded" line. Milliseconds from the start of the
// run, or spans.
struct adapter_spans {
  double first_start_ms = 0;  // fork to the first adapter's first line
  double last_start_ms = 0;   // fork to the last adapter's first line
  double adapter_ms = 0;      // one adapter's work, median of the run's adapters
  double longest_ms = 0;      // the longest adapter's work
  double exit_ms = 0;         // the last adapter's last line to the tool's exit
};

adapter_spans spans_of(const run_result &r) {
  adapter_spans spans;
  std::map<std::string, double> began;
  std::vector<double> works;
  double first = 0, last = 0, last_end = r.start_us;
  for (const timed_line &line : r.lines) {
    // "nicN ADDRESS text": the address is the second word.
    size_t space = line.text.find(' ');
    if (space == std::string::npos) continue;
    std::string address = line.text.substr(space + 1, 17);
    if (line.text.find(" Firmware is out-of-date") != std::string::npos) {
      began[address] = line.time_us;
      if (first == 0) first = line.time_us;
      last = line.time_us;
    } else if (line.text.find(" Firmware upgraded") != std::string::npos && began.count(address)) {
      works.push_back(line.time_us - began[address]);
      last_end = std::max(last_end, line.time_us);
    }
  }
  if (works.empty()) return spans;
  spans.first_start_ms = (first - r.start_us) / 1000;
  spans.last_start_ms = (last - r.start_us) / 1000;
  spans.adapter_ms = median(works) / 1000;
  spans.longest_ms = *std::max_element(works.begin(), works.end()) / 1000;
  spans.exit_ms = (r.exit_us - last_end) / 1000;
  return spans;
}

// One row of the runs of several adapters: a scenario upgraded at a width.
struct parallel_case {
  scenario s;
  int jobs = 1;  // 1: without -j, one adapter after another
  // One plc-sim per interface rather than one for them all: more processes
  // on the machine's two processors, each woken for fewer frames.
  bool sim_per_link = false;
  // A point of the plot of run time against the number of adapters only:
  // no row of its own in the table.
  bool plot_only = false;
  std::vector<double> walls, cpus, sim_cpus;
  std::vector<adapter_spans> spans;
  int lost = 0;
  std::string failure;  // why the last attempt failed when every attempt did
};

// One run of `c` on fresh simulators, tried again up to ATTEMPTS times in all
// when it fails; false when every attempt did.
bool run_case(const paths &p, parallel_case *c, const run_options &how, netns::far_network &far,
              int *links, int *run_number, run_result *r, double *sim_cpu_us) {
  set_links(far, links, static_cast<int>(c->s.interfaces.size()));
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string folder = p.work + "/run" + std::to_string(++*run_number);
    std::filesystem::create_directories(folder);
    start_sims(p, c->s, far, folder, c->sim_per_link);
    *r = run_tool(p, c->s, folder, how);
    *sim_cpu_us = stop_sims();
    std::filesystem::remove_all(folder);
    if (r->ok) return true;
    ++c->lost;
    c->failure = r->why;
    std::fprintf(stderr, "upgrade_bench: %s, -j %d: a run failed: %s\n", c->s.label.c_str(),
                 c->jobs, r->why.c_str());
  }
  return false;
}

// `adapters_each` out-of-date adapters behind each of `interfaces`, every
// restart 300 ms, upgraded `jobs` at a time.
parallel_case make_case(const std::string &label, int interfaces, int adapters_each, int jobs) {
  parallel_case c;
  c.s = out_of_date_scenario(label, interfaces, adapters_each, 300);
  c.jobs = jobs;
  return c;
}

double median_ms(const std::vector<double> &values_us) { return median(values_us) / 1000; }

// The rows of several adapters at once (-j): one adapter alone, then 16
// behind one interface and 4 behind each of 4 interfaces, with -j 16 and
// with -j 1, every restart 300 ms, so that the restarts, which are most of
// an adapter's time, are what overlaps. One plc-sim plays every interface's
// adapters, as adapters cost the host nothing; the 4 × 4 layout at -j 16
// again with a plc-sim per interface shows what the simulators' own
// wake-ups take from the two processors. The cases take turns within each of
// `rounds` rounds, in the opposite order every other round, so that the
// machine's noise falls on all of them; each row gives the median of the
// rounds against the median of one adapter alone. Beside them, for the plot
// of a run's time against the number of adapters, 4 and 8 adapters at -j 1,
// 4 and 16 and 16 at -j 4, behind one interface: each case, these and the
// table's alike, also gives a line "@ run jobs=J adapters=N interfaces=I
// seconds=S", which scripts/bench draws. Then the peak memory of all the
// run's processes together, for 16 adapters at -j 1, 4 and 16.
void measure_parallel(const paths &p, netns::far_network &far, int *links, int rounds,
                      int *run_number) {
  std::vector<parallel_case> cases = {
      make_case("1 adapter alone", 1, 1, 1),
      make_case("16 adapters, 1 interface", 1, 16, 16),
      make_case("16 adapters, 1 interface", 1, 16, 1),
      make_case("4 interfaces × 4 adapters", 4, 4, 16),
      make_case("4 interfaces × 4 adapters", 4, 4, 1),
      make_case("4 interfaces × 4 adapters, a plc-sim per interface", 4, 4, 16),
  };
  cases.back().sim_per_link = true;
  const struct {
    int adapters, jobs;
  } plot_points[] = {{4, 1}, {8, 1}, {4, 4}, {8, 4}, {16, 4}, {4, 16}, {8, 16}};
  for (const auto &point : plot_points) {
    cases.push_back(make_case(std::to_string(point.adapters) + " adapters, 1 interface", 1,
                              point.adapters, point.jobs));
    cases.back().plot_only = true;
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      parallel_case &c = cases[round % 2 == 0 ? k : cases.size() - 1 - k];
      run_options how;
      how.jobs = c.jobs;
      run_result r;
      double sim_cpu_us = 0;
      if (!run_case(p, &c, how, far, links, run_number, &r, &sim_cpu_us)) continue;
      c.walls.push_back(r.wall_us);
      c.cpus.push_back(r.cpu_us);
      c.sim_cpus.push_back(sim_cpu_us);
      c.spans.push_back(spans_of(r));
    }
  }

  const parallel_case &alone = cases[0];
  double alone_ms = median_ms(alone.walls);
  for (const parallel_case &c : cases) {
    bool is_alone = &c == &alone;
    std::string what =
        is_alone ? "-j: " + c.s.label + ", restart_ms 300"
                 : "-j " + std::to_string(c.jobs) + ": " + c.s.label + ", restart_ms 300 each";
    if (c.walls.empty()) {
      std::printf("| %s | failed %d times: %s | | | |\n", what.c_str(), c.lost, c.failure.c_str());
      continue;
    }
    double wall_ms = median_ms(c.walls);
    if (!c.sim_per_link) {
      int adapters = 0;
      for (const auto &devices : c.s.interfaces) adapters += static_cast<int>(devices.size());
      std::printf("@ run jobs=%d adapters=%d interfaces=%zu seconds=%.3f\n", c.jobs, adapters,
                  c.s.interfaces.size(), wall_ms / 1000);
    }
    if (c.plot_only) continue;
    auto span = [&](double adapter_spans::*field) {
      std::vector<double> values;
      for (const adapter_spans &one : c.spans) values.push_back(one.*field);
      return median(values);
    };
    std::printf(
        "# %s, -j %d: %zu run%s, %d failed and run again; CPU time of the tool and its "
        "workers %.0f ms, of plc-sim %.0f ms; first adapter's first line %.0f ms after the "
        "start, last adapter's %.0f ms; one adapter's work %.0f ms (the longest %.0f ms); "
        "last line to exit %.1f ms\n",
        c.s.label.c_str(), c.jobs, c.walls.size(), c.walls.size() == 1 ? "" : "s", c.lost,
        median_ms(c.cpus), median_ms(c.sim_cpus), span(&adapter_spans::first_start_ms),
        span(&adapter_spans::last_start_ms), span(&adapter_spans::adapter_ms),
        span(&adapter_spans::longest_ms), span(&adapter_spans::exit_ms));
    if (is_alone) {
      std::printf("| %s (median of %zu) | %.2f s | | | |\n", what.c_str(), c.walls.size(),
                  wall_ms / 1000);
      continue;
    }
    const char *goal = c.jobs == 1      ? "the linear cost that -j 16 replaces"
                       : c.sim_per_link ? "the same, the simulators' share larger"
                                        : "≤ 1.3× one alone";
    std::printf("| %s (median of %zu) | %.2f s | %.2f s, 1 adapter alone | %.2f× | %s |\n",
                what.c_str(), c.walls.size(), wall_ms / 1000, alone_ms / 1000, wall_ms / alone_ms,
                goal);
  }

  // The memory, sampled in runs of their own: sampling takes processor time
  // that the timed runs above must not lose.
  std::string pss, rss, largest, processes;
  for (int jobs : {1, 4, 16}) {
    parallel_case c = make_case("16 adapters, 1 interface", 1, 16, jobs);
    run_options how;
    how.jobs = jobs;
    how.sample_memory = true;
    run_result r;
    double sim_cpu_us = 0;
    bool ok = run_case(p, &c, how, far, links, run_number, &r, &sim_cpu_us);
    char text[64];
    auto add = [&](std::string *to, const char *format, double value) {
      std::snprintf(text, sizeof text, format, value);
      *to += (to->empty() ? "" : " / ") + std::string(ok ? text : "failed");
    };
    add(&pss, "%.1f", r.memory.pss_kib / 1024.0);
    add(&rss, "%.1f", r.memory.rss_kib / 1024.0);
    add(&largest, "%.1f", r.peak_rss_kib / 1024.0);
    add(&processes, "%.0f", r.memory.processes);
  }
  std::printf(
      "| Peak memory of all processes, 16 adapters, 1 interface, -j 1 / 4 / 16 (sum of "
      "PSS, sampled every 5 ms) | %s MiB | | | |\n",
      pss.c_str());
  std::printf(
      "# peak memory, 16 adapters, -j 1 / 4 / 16: sum of PSS %s MiB, sum of RSS %s MiB (shared "
      "pages counted in each process), largest process's own peak RSS %s MiB, at most %s "
      "processes at once\n",
      pss.c_str(), rss.c_str(), largest.c_str(), processes.c_str());
  std::fflush(stdout);
}

std::string self_folder() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(length));
  return path.substr(0, path.find_last_of('/'));
}

int count_option(int argc, char **argv, const char *name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

bool has_flag(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = count_option(argc, argv, "--rounds", 5);
  int parallel_rounds = count_option(argc, argv, "--parallel-rounds", rounds);
  if (rounds < 1 || parallel_rounds < 1) fail("--rounds and --parallel-rounds take a count from 1");
  bool scale = !has_flag(argc, argv, "--no-scale");
  paths p;
  std::string build = self_folder() + "/..";
  p.tool = build + "/plc-upgrade";
  p.sim = build + "/sim/plc-sim";
  p.send_log = self_folder() + "/libplc_send_log.so";
  for (const std::string &program : {p.tool, p.sim})
    if (access(program.c_str(), X_OK) != 0) fail(program + ": not built");
  if (access(p.send_log.c_str(), R_OK) != 0) fail(p.send_log + ": not built");

  std::atexit(clean_up);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--work") == 0) p.work = argv[i + 1];
  if (p.work.empty()) {
    char folder[] = "/tmp/plc-bench.XXXXXX";
    if (!mkdtemp(folder)) fail(std::string("mkdtemp: ") + std::strerror(errno));
    p.work = folder;
    folder_to_remove = p.work;
  }

  std::string why;
  if (!netns::enter_private_network(&why)) fail(why);
  // A far namespace for plc-sim behind plc0 to plc3, and a pair of
  // namespaces for the floor's link, which the tool must not see.
  netns::far_network far, floor_near, floor_far;
  for (auto *network : {&far, &floor_near, &floor_far})
    if (!netns::create_far_network(network, &why)) fail(why);
  if (!netns::create_veth_pair("flr0", "flr1", 0, &why) ||
      !netns::move_to_far_network(floor_near, "flr0", &why) ||
      !netns::move_to_far_network(floor_far, "flr1", &why))
    fail(why);
  bench::responder responder;
  if (!responder.start(floor_far, "flr1", CURRENT_BUILD, &why)) fail(why);
  bench::floor_requester floor;
  bool opened = false;
  if (!netns::run_in_far_network(
          floor_near, [&] { opened = floor.open("flr0", responder.address(), &why); }, &why) ||
      !opened)
    fail(why);

  if (!run_program({p.sim, "--samples", p.work})) fail("plc-sim --samples failed");
  sample_files files = {};
  files.nvm_length = static_cast<uint32_t>(std::filesystem::file_size(p.work + "/sample.nvm"));
  for (int variant = 1; variant <= 2; ++variant) {
    std::string v = std::to_string(variant);
    for (auto [name, into] : {std::pair{"/pib-variant", files.user_pib_length},
                              std::pair{"/factory-variant", files.factory_pib_length}}) {
      std::string pib = read_file(p.work + name + v + ".pib");
      if (pib.size() < 6) fail("a sample PIB is too short");
      into[variant] = static_cast<uint8_t>(pib[4]) | static_cast<uint8_t>(pib[5]) << 8;
    }
  }

  std::vector<scenario> scenarios = {make_scenario("1 device", 1, 1)};
  if (scale) {
    scenarios.push_back(make_scenario("8 devices, 1 interface", 1, 8));
    scenarios.push_back(make_scenario("64 devices, 1 interface", 1, 64));
    scenarios.push_back(make_scenario("8 devices, 2 interfaces", 2, 4));
    scenarios.push_back(make_scenario("64 devices, 2 interfaces", 2, 32));
  }

  int links = 0;
  int run_number = 0;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const scenario &s = scenarios[i];
    set_links(far, &links, static_cast<int>(s.interfaces.size()));
    wire_work work = count_work(s, files);
    measured m = measure(p, s, work, far, floor, i == 0 ? rounds : 1, &run_number);
    int devices = s.out_of_date + s.current;
    if (m.runs == 0) {
      std::printf("| %s%s | failed %d times: %s | | | |\n",
                  i == 0 ? "Upgrade of " : "Scale: ", s.label.c_str(), ATTEMPTS, m.failure.c_str());
      std::fflush(stdout);
      continue;
    }
    double overhead = (m.wall_us - m.floor_us) / m.floor_us * 100;
    std::printf(
        "# %s: %u short, %u read and %u write exchanges, %u silent reads, %u capture "
        "socket%s; %d run%s, %d failed and run again; tool CPU time %.1f ms\n",
        s.label.c_str(), work.short_exchanges, work.read_exchanges, work.write_exchanges,
        work.silent_reads, work.capture_sockets, work.capture_sockets == 1 ? "" : "s", m.runs,
        m.runs == 1 ? "" : "s", m.lost, m.cpu_us / 1000);
    if (i == 0) {
      double round_trip_us =
          m.floor_us - work.silent_reads * READ_LIMIT_US - work.capture_sockets * m.socket_us;
      std::printf(
          "# 1 device, beyond round trips and time limits: start to first frame %.1f ms, "
          "stamping and PIB backup %.1f ms, KEYED_FLASH to next frame %.1f ms, last "
          "frame to exit %.1f ms; download %.1f µs per chunk; the run's exchanges "
          "against plc-sim from a bare socket %.1f ms (against the bare responder %.1f "
          "ms); a bare capture socket's set-up and release %.2f ms, counted in the floor\n",
          m.parts.startup_ms, m.parts.backup_ms, m.parts.flash_ms, m.parts.exit_ms,
          m.parts.chunk_us, m.sim_replay_us / 1000, round_trip_us / 1000, m.socket_us / 1000);
      std::printf(
          "| Upgrade of 1 device, 1 MiB NVM, no restart time (best of %d) | %.1f ms, "
          "peak RSS %.1f MiB | %.1f ms | %+.1f%% | < 5%% above the floor |\n",
          m.runs, m.wall_us / 1000, m.peak_rss_kib / 1024.0, m.floor_us / 1000, overhead);
      // plc-sim answers more slowly than the bare responder; the difference,
      // measured on the same exchanges, is the simulator's and not the tool's.
      double simulator_us = m.sim_replay_us - round_trip_us;
      double tool_us = m.wall_us - simulator_us;
      std::printf(
          "| The same, less the simulator's own share (%.1f ms) | %.1f ms | %.1f ms | "
          "%+.1f%% | < 5%% above the floor |\n",
          simulator_us / 1000, tool_us / 1000, m.floor_us / 1000,
          (tool_us - m.floor_us) / m.floor_us * 100);
      // What a run costs beyond its exchanges at either end, medians of the
      // rounds: from fork to the first frame on the wire, and from the last
      // frame to wait4's return; and the memory it holds for a 1 MiB file.
      std::printf("| Start to first frame, 1 device (median of %d) | %.1f ms | | | < 3 ms |\n",
                  m.runs, m.parts.startup_ms);
      std::printf("| Last frame to exit, 1 device (median of %d) | %.1f ms | | | < 3 ms |\n",
                  m.runs, m.parts.exit_ms);
      std::printf("| Peak RSS, 1 device, 1 MiB NVM | %.1f MiB | | | ≤ 8 MiB |\n",
                  m.peak_rss_kib / 1024.0);
    }
    if (scale) {
      std::printf(
          "| Scale: %s (%d out of date) | %.1f ms/device, peak RSS %.1f MiB | %.1f "
          "ms/device | %+.1f%% | linear time, flat memory |\n",
          s.label.c_str(), s.out_of_date, m.wall_us / 1000 / devices, m.peak_rss_kib / 1024.0,
          m.floor_us / 1000 / devices, overhead);
    }
    std::fflush(stdout);
  }
  measure_parallel(p, far, &links, parallel_rounds, &run_number);
  responder.stop();
  return 0;
}
