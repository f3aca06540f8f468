// What the tests of every layer set up alike: the host's address, a channel
// as the sweep opens it, a frame buffer with a guard
// behind it, and the lines written on the error stream. Nothing here opens a
// capture handle, so tests over the fake capture library and over real links
// use it alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"

// The address of the host's first interface: the source of every request
// the tests send and the destination of every confirm they queue.
constexpr uint8_t HOST[ADDRESS_LENGTH] = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A closed channel on the `ifindex`-th interface with the tool's read time
// limit, as the sweep starts each interface.
inline channel closed_channel(int32_t ifindex) {
  channel link = {};
  link.ifindex = ifindex;
  link.timeout_ms = CHANNEL_TIMEOUT_MS;
  return link;
}

// Bytes after the frame buffer that no read may touch, and their fill.
constexpr size_t FRAME_GUARD_LENGTH = 64;
constexpr uint8_t FRAME_GUARD_FILL = 0x5A;

// A frame buffer followed by a guard, all of it holding FRAME_GUARD_FILL.
inline std::vector<uint8_t> guarded_frame_buffer() {
  return std::vector<uint8_t>(FRAME_BUFFER_SIZE + FRAME_GUARD_LENGTH, FRAME_GUARD_FILL);
}

// True while nothing was written past the frame buffer of `memory`.
inline bool guard_intact(const std::vector<uint8_t> &memory) {
  return std::all_of(memory.begin() + FRAME_BUFFER_SIZE, memory.end(),
                     [](uint8_t byte) { return byte == FRAME_GUARD_FILL; });
}

// Everything written on the error stream while `action` runs.
template <typename Action>
std::string error_lines(Action action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}
