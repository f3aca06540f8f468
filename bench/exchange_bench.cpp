// exchange_bench: what the tool's channel adds to each round trip. In a
// private network, a veth pair leads to a far namespace where a responder
// confirms every request at once. The same run alternates, round by round,
// the floor (a bare packet socket doing round trips) and the tool's own
// exchanges through its channel code, so that the machine's noise falls on
// both. Prints the results as rows of the benchmark table.
//
//   exchange_bench [--rounds N] [--short N]
#include <pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_link.h"
#include "channel/channel.h"
#include "mme/mme.h"
#include "netns.h"
#include "send_log.h"

namespace {

constexpr uint32_t IMAGE_LENGTH = 1 << 20;
constexpr uint32_t CHUNK = 1024;
constexpr uint32_t CHUNKS = IMAGE_LENGTH / CHUNK;

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "exchange_bench: %s\n", why.c_str());
  std::exit(1);
}

struct samples {
  std::vector<double> floor_short, tool_short, floor_write, tool_write;
  std::vector<double> floor_image, tool_image;  // one whole 1 MiB download per round
  std::vector<double> floor_open, tool_open;    // a capture socket set up and released
  int lost_rounds = 0;
};

// Send-to-send intervals: each exchange from its request to the next
// request, the last to `end`.
void add_intervals(const std::vector<double> &starts, double end, std::vector<double> *into) {
  for (size_t i = 0; i < starts.size(); ++i)
    into->push_back((i + 1 < starts.size() ? starts[i + 1] : end) - starts[i]);
}

void floor_round(const uint8_t *peer, int short_count, samples *out) {
  bench::floor_requester floor;
  std::string why;
  if (!floor.open("plc0", peer, &why)) fail(why);
  for (int i = 0; i < short_count; ++i) {
    double start = bench::now_us();
    if (!floor.short_exchange()) fail("floor: a short exchange failed");
    out->floor_short.push_back(bench::now_us() - start);
  }
  std::vector<double> starts;
  starts.reserve(CHUNKS);
  for (uint32_t i = 0; i < CHUNKS; ++i) {
    starts.push_back(bench::now_us());
    if (!floor.write_exchange(i * CHUNK)) fail("floor: a write exchange failed");
  }
  double end = bench::now_us();
  add_intervals(starts, end, &out->floor_write);
  out->floor_image.push_back(end - starts.front());
}

void tool_round(const uint8_t *peer, const std::vector<uint8_t> &image, int short_count,
                samples *out) {
  static uint8_t frame[FRAME_BUFFER_SIZE];
  struct channel channel = {};
  channel.ifindex = 1;  // plc0: lo is not counted
  channel.timeout_ms = CHANNEL_TIMEOUT_MS;
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  if (channel_open_listed(&channel, HOMEPLUG_ETHERTYPE, interfaces).status != 0)
    fail("tool: plc0 cannot be opened");
  std::memcpy(channel.peer, peer, ADDRESS_LENGTH);
  plc_context context = run_context(&channel, frame);

  // On a machine shared with other work a stall of 50 ms (the read time
  // limit) happens now and then: the exchange then returns its fault, and
  // the round is counted as lost.
  auto lose_round = [&](const fault &failure) {
    std::fprintf(stderr, "exchange_bench: a tool round lost: %s\n", failure.line.c_str());
    ++out->lost_rounds;
    // Let a late confirm land here rather than in the next round.
    usleep(200000);
    channel_close(&channel);
    std::free(channel.name);
  };
  static std::vector<double> starts;
  starts.clear();
  starts.reserve(CHUNKS);
  // read_firmware_build is one plc_send/plc_read exchange.
  for (int i = 0; i < short_count; ++i) {
    double start = bench::now_us();
    uint32_t build = 0;
    fault failure = read_firmware_build(&context, &build);
    if (failure.status != 0) return lose_round(failure);
    if (build != 4235) fail("tool: wrong build number");
    out->tool_short.push_back(bench::now_us() - start);
  }
  forget_sent_frames();
  fault failure = write_module(&context, IMAGE_MODULE, image.data(), IMAGE_LENGTH);
  double end = bench::now_us();
  if (failure.status != 0) return lose_round(failure);
  int sent_count = 0;
  const sent_frame *sent = sent_frames(&sent_count);
  for (int i = 0; i < sent_count; ++i) starts.push_back(sent[i].time_us);
  if (starts.size() != CHUNKS) fail("tool: write_module sent an unexpected number of frames");
  add_intervals(starts, end, &out->tool_write);
  out->tool_image.push_back(end - starts.front());
  channel_close(&channel);
  std::free(channel.name);
}

// The kernel's set-up and release of a capture socket, which every run pays
// once per interface (and a worker per adapter): the tool's capture handle,
// ring and filter included, against a bare packet socket bound to the same
// interface, opened and closed in turn.
void open_close_round(const uint8_t *peer, int count, samples *out) {
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  for (int i = 0; i < count; ++i) {
    double start = bench::now_us();
    {
      bench::floor_requester floor;
      std::string why;
      if (!floor.open("plc0", peer, &why)) fail(why);
    }
    out->floor_open.push_back(bench::now_us() - start);

    struct channel channel = {};
    channel.ifindex = 1;  // plc0: lo is not counted
    channel.timeout_ms = CHANNEL_TIMEOUT_MS;
    start = bench::now_us();
    if (channel_open_listed(&channel, HOMEPLUG_ETHERTYPE, interfaces).status != 0)
      fail("tool: plc0 cannot be opened");
    channel_close(&channel);
    out->tool_open.push_back(bench::now_us() - start);
    std::free(channel.name);
  }
}

// A row of the table, and the same figures as a line "@ exchange what=KEY
// ..." for the plot that scripts/bench draws.
void print_row(const char *key, const char *what, const bench::summary &tool,
               const bench::summary &floor, const char *goal) {
  std::printf(
      "@ exchange what=%s tool_median_us=%.2f tool_p99_us=%.2f floor_median_us=%.2f "
      "floor_p99_us=%.2f\n",
      key, tool.median, tool.p99, floor.median, floor.p99);
  std::printf("| %s | %.1f / %.1f µs | %.1f / %.1f µs | %.2f / %.2f | %s |\n", what, tool.median,
              tool.p99, floor.median, floor.p99, tool.median / floor.median, tool.p99 / floor.p99,
              goal);
}

int count_option(int argc, char **argv, const char *name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = count_option(argc, argv, "--rounds", 30);
  int short_count = count_option(argc, argv, "--short", 200);
  if (rounds < 1 || short_count < 1) fail("--rounds and --short take a count from 1");

  std::string why;
  if (!netns::enter_private_network(&why)) fail(why);
  netns::far_network far;
  if (!netns::create_far_network(&far, &why)) fail(why);
  if (!netns::create_link(far, "plc0", "dev0", 0, &why)) fail(why);
  bench::responder responder;
  if (!responder.start(far, "dev0", 4235, &why)) fail(why);

  std::vector<uint8_t> image(IMAGE_LENGTH);
  for (uint32_t i = 0; i < IMAGE_LENGTH; ++i)
    image[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

  samples all;
  // A first round of each, not counted: page faults, caches, the link's
  // first frames.
  {
    samples warm;
    floor_round(responder.address(), short_count, &warm);
    tool_round(responder.address(), image, short_count, &warm);
    open_close_round(responder.address(), short_count / 10 + 1, &warm);
  }
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      floor_round(responder.address(), short_count, &all);
      tool_round(responder.address(), image, short_count, &all);
    } else {
      tool_round(responder.address(), image, short_count, &all);
      floor_round(responder.address(), short_count, &all);
    }
    open_close_round(responder.address(), short_count / 10 + 1, &all);
  }
  responder.stop();

  bench::summary floor_short = bench::summarize(all.floor_short);
  bench::summary tool_short = bench::summarize(all.tool_short);
  bench::summary floor_write = bench::summarize(all.floor_write);
  bench::summary tool_write = bench::summarize(all.tool_write);
  bench::summary floor_image = bench::summarize(all.floor_image);
  bench::summary tool_image = bench::summarize(all.tool_image);
  bench::summary floor_open = bench::summarize(all.floor_open);
  bench::summary tool_open = bench::summarize(all.tool_open);
  std::printf(
      "# %d rounds: %zu short exchanges and %zu download chunks each for tool and floor; "
      "%d tool rounds lost to a time-out; %zu capture sockets opened and closed each\n",
      rounds, tool_short.count, tool_write.count, all.lost_rounds, tool_open.count);
  print_row("short", "Exchange, 64-byte request (plc_send/plc_read), median / p99", tool_short,
            floor_short, "median ≤ 1.15×");
  print_row("chunk", "write_module chunk, 1056-byte request, median / p99", tool_write, floor_write,
            "median ≤ 1.15×");
  print_row("open", "Capture socket opened and closed (channel_open_listed), median / p99",
            tool_open, floor_open, "");
  std::printf(
      "| write_module of 1 MiB (1024 chunks), median / p99 of %d | %.1f / %.1f ms | "
      "%.1f / %.1f ms | %.2f / %.2f | |\n",
      rounds, tool_image.median / 1000, tool_image.p99 / 1000, floor_image.median / 1000,
      floor_image.p99 / 1000, tool_image.median / floor_image.median,
      tool_image.p99 / floor_image.p99);
  return 0;
}
