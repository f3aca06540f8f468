// plc-sim: simulated powerline adapters behind Ethernet interfaces, and the
// sample files the tests and the demo use.
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/link.h"
#include "sim/sim_device.h"

namespace {

constexpr size_t SAMPLE_NVM_SIZE = 1 << 20;

const char USAGE[] =
    "usage: plc-sim -i interface -d devices.json [-r report.json] [-i interface -d ...]...\n"
    "       plc-sim --samples folder [--nvm-size bytes]\n"
    "       plc-sim --print-digests\n"
    "       plc-sim --version\n"
    "\n"
    "  -i, --interface   an Ethernet interface simulated adapters sit behind; the\n"
    "                    -d and -r after it are its own, and each -i starts a link\n"
    "  -d, --devices     the JSON file that describes the link's adapters\n"
    "  -r, --report      where to write their final state on SIGTERM or SIGINT\n"
    "  --samples         write sample.nvm and the reference PIBs into the folder\n"
    "  --nvm-size        the sample NVM file's length (default 1048576)\n"
    "  --print-digests   show the SHA-256 that names each reference PIB variant\n"
    "  -!, --version     version banner\n";

int fail(const std::string &message) {
  std::fprintf(stderr, "plc-sim: %s\n", message.c_str());
  return 1;
}

// The same banner as plc-upgrade's and plcctl's; the version comes from
// project() in CMakeLists.txt, through a compile definition (sim/CMakeLists.txt).
int print_version() {
  std::printf("plc-sim ivo-utils-%s-dev wexor-plc Wexor Networks Ltd, Bristol UK ",
              PLC_SIM_VERSION);
  // __DATE__ pads a one-digit day with a blank, which is the banner's form.
  std::printf("%s %s\n", __TIME__, __DATE__);
  return 0;
}

// The report and its PIB files go into the report's folder when plc-sim
// stops: a folder that is missing or cannot be written is refused now, before
// the adapters start, rather than found out at the end with the report lost.
int check_report_folder(const std::string &report) {
  size_t slash = report.rfind('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : report.substr(0, slash);
  struct stat status {};
  const char *reason = nullptr;
  if (stat(folder.c_str(), &status) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISDIR(status.st_mode)) {
    reason = "not a folder";
  } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
    reason = std::strerror(errno);
  }
  if (reason == nullptr) return 0;
  return fail("can't write the report " + report + " in " + folder + ": " + reason);
}

int write_samples(const std::string &folder, size_t nvm_size) {
  std::string error;
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
  } files[] = {
      {"sample.nvm", sim_sample_nvm(nvm_size)},     {"pib-variant1.pib", sim_reference_pib(1)},
      {"pib-variant2.pib", sim_reference_pib(2)},   {"factory-variant1.pib", sim_factory_pib(1)},
      {"factory-variant2.pib", sim_factory_pib(2)},
  };
  for (const auto &file : files) {
    if (write_whole_file(folder + "/" + file.name, file.bytes, error) != 0) return fail(error);
  }
  return 0;
}

int print_digests() {
  for (int variant = 1; variant <= 2; ++variant) {
    std::array<uint8_t, 32> digest = sim_pib_digest(sim_reference_pib(variant));
    std::printf("variant %d %s\n", variant, sim_hex(digest.data(), digest.size()).c_str());
  }
  return 0;
}

// What the command line asks of one link.
struct link_request {
  std::string interface, device_file, report;
};

int simulate(const std::vector<link_request> &requests) {
  // Held from the start, so that a stop request that comes early still ends
  // with a report. Linux queues a blocked signal even when its action is to
  // ignore it, so a SIGINT that a shell's background job inherited as
  // ignored still reaches the signalfd.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signal_fd < 0) return fail("signalfd failed");
  std::string error;
  // Every link's devices are loaded before any socket opens: a device file
  // in error is refused before any adapter answers.
  std::vector<sim_link> links(requests.size());
  std::vector<std::vector<uint32_t>> builds_before(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    links[i].interface = requests[i].interface;
    if (load_device_file(requests[i].device_file, links[i].devices, error) != 0) return fail(error);
    for (const sim_device &device : links[i].devices) builds_before[i].push_back(device.build);
  }
  for (sim_link &link : links) {
    link.socket = open_link(link.interface, error);
    if (link.socket < 0) return fail(error);
  }
  for (const sim_link &link : links)
    std::printf("plc-sim: %zu devices on %s\n", link.devices.size(), link.interface.c_str());
  std::fflush(stdout);
  // Each link's report is written when it ends: at once when its interface
  // goes away, the others' when plc-sim is stopped.
  int status = 0;
  auto finish = [&](size_t i) {
    if (links[i].socket >= 0) close(links[i].socket);
    links[i].socket = -1;
    const std::string &report = requests[i].report;
    if (!report.empty() && write_report(report, links[i].devices, builds_before[i], error) != 0) {
      fail(error);
      status = 1;
    }
    std::fputs(report_summary(links[i].devices, builds_before[i]).c_str(), stdout);
    std::fflush(stdout);
  };
  std::vector<bool> finished(links.size(), false);
  auto ended = [&](size_t i, const std::string &why) {
    fail(why);
    status = 1;
    finish(i);
    finished[i] = true;
  };
  int served = serve_links(links, signal_fd, ended, error);
  if (served < 0) {
    fail(error);
    status = 1;
  }
  close(signal_fd);
  for (size_t i = 0; i < links.size(); ++i)
    if (!finished[i]) finish(i);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  enum { SAMPLES = 256, NVM_SIZE, PRINT_DIGESTS };
  const option options[] = {
      {"interface", required_argument, nullptr, 'i'},
      {"devices", required_argument, nullptr, 'd'},
      {"report", required_argument, nullptr, 'r'},
      {"samples", required_argument, nullptr, SAMPLES},
      {"nvm-size", required_argument, nullptr, NVM_SIZE},
      {"print-digests", no_argument, nullptr, PRINT_DIGESTS},
      {"version", no_argument, nullptr, '!'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Each -i starts a link; a -d or -r belongs to the link of the -i before
  // it, or to the first link when no -i came yet.
  std::vector<link_request> requests;
  auto current = [&requests]() -> link_request & {
    if (requests.empty()) requests.emplace_back();
    return requests.back();
  };
  std::string samples;
  size_t nvm_size = SAMPLE_NVM_SIZE;
  bool digests = false;
  int option;
  while ((option = getopt_long(argc, argv, "i:d:r:h!", options, nullptr)) != -1) {
    switch (option) {
      case 'i':
        if (requests.empty() || !requests.back().interface.empty()) requests.emplace_back();
        requests.back().interface = optarg;
        break;
      case 'd':
        current().device_file = optarg;
        break;
      case 'r':
        current().report = optarg;
        break;
      case SAMPLES:
        samples = optarg;
        break;
      case NVM_SIZE: {
        char *end = nullptr;
        unsigned long long size = std::strtoull(optarg, &end, 0);
        if (*optarg == '\0' || *end != '\0' || size < 256 || size > (1u << 30)) {
          return fail("--nvm-size takes a number of bytes from 256 to 1 GiB");
        }
        nvm_size = static_cast<size_t>(size);
        break;
      }
      case PRINT_DIGESTS:
        digests = true;
        break;
      case 'h':
        std::fputs(USAGE, stdout);
        return 0;
      case '!':
        return print_version();
      default:
        std::fputs(USAGE, stderr);
        return 1;
    }
  }
  if (optind != argc) return fail(std::string("unexpected word: ") + argv[optind]);
  if (digests) return print_digests();
  if (!samples.empty()) return write_samples(samples, nvm_size);
  if (requests.empty()) {
    std::fputs(USAGE, stderr);
    return 1;
  }
  for (const link_request &request : requests) {
    if (request.interface.empty() || request.device_file.empty()) {
      std::fputs(USAGE, stderr);
      return 1;
    }
    if (!request.report.empty() && check_report_folder(request.report) != 0) return 1;
  }
  return simulate(requests);
}
