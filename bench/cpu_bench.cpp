// The CPU-bound pieces of a run: none of them should show next to the
// round trips a run waits on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"

// The seed is fixed, so each run measures the same bytes. Bits 16 to 23 are taken because the low
// bits of such a generator repeat after short periods.
static std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = 12345;
  for (auto &byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

static void Checksum32OneMebibyte(benchmark::State &state) {
  std::vector<uint8_t> image = pattern(1 << 20);
  // Without DoNotOptimize the compiler could drop a checksum nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(checksum32(image.data(), image.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(Checksum32OneMebibyte);

static void Sha256OfPibDigestRegion(benchmark::State &state) {
  std::vector<uint8_t> region = pattern(PIB_DIGEST_REGION_LENGTH);
  uint8_t digest[32];
  for (auto _ : state) {
    // The state is started afresh in each pass, so a pass times one complete digest.
    sha256_state sha;
    sha256_start(&sha);
    sha256_add(&sha, region.data(), region.size());
    sha256_finish(&sha, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PIB_DIGEST_REGION_LENGTH);
}
BENCHMARK(Sha256OfPibDigestRegion);

static void StatusTextLookup(benchmark::State &state) {
  const uint16_t types[] = {0xA005, 0xA029, 0xA081, 0xA0B1, 0xA100, 0xA001};
  const uint8_t codes[] = {0x10, 0x44, 0x48, 0x5C, 0x05, 0x01};
  size_t i = 0;
  for (auto _ : state) {
    // One index serves both arrays, keeping each type with its code: i = 7 looks up 0xA029 with
    // 0x44.
    benchmark::DoNotOptimize(status_text(types[i % 6], codes[i % 6]));
    ++i;
  }
}
BENCHMARK(StatusTextLookup);

static void HexDumpFullFrame(benchmark::State &state) {
  std::vector<uint8_t> frame = pattern(FRAME_BUFFER_SIZE);
  // Writing to /dev/null leaves the formatting and stdio cost without a disk or terminal.
  FILE *sink = std::fopen("/dev/null", "w");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    // SkipWithError does not leave the function by itself.
    return;
  }
  for (auto _ : state) hex_dump(frame.data(), 0, FRAME_BUFFER_SIZE, sink);
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME_BUFFER_SIZE);
}
BENCHMARK(HexDumpFullFrame);

BENCHMARK_MAIN();
