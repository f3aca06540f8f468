// The input of fuzz_confirms, shared with the corpus generator.
//
//   offset  size  field
//   0       1     exchange, modulo EXCHANGE_COUNT
//   1       1     control bits, below
//   2       1     retry_count of the waits, modulo 8
//   3       1     the channel's read time limit, ms
//   4       2     parameter, little-endian: the module or action number (low
//                 byte) of a flash, the length of a write_module (modulo
//                 16001), the buffer size when CONTROL_SMALL_BUFFER is set
//   6       ...   reads, one record each, until the input ends; with none
//                 left every read times out
//
// A record: one byte, then for a frame its length (2 bytes, little-endian,
// modulo 4096; cut to what the input still holds) and its bytes; a frame of
// no bytes queues nothing.
//   bits 0-1  0 or 1: a frame; 2: a time-out; 3: a capture error
//   bit 2     overwrite the frame's EtherType, MMV, MMTYPE and OUI with those
//             of the confirm the exchange expects (the bytes the frame has)
//   bit 3     overwrite bytes 32-35 with the checksum32 of the 1024 bytes at
//             36, as a READ_MODULE.CNF carries it (zeros past the frame)
//   bits 4-7  the read's delay, in units of 10 ms of the fake clock
#pragma once

#include <cstdint>

enum fuzzed_exchange : uint8_t {
  EXCHANGE_DISCOVER,
  EXCHANGE_WAIT_FOR_RESET,
  EXCHANGE_WAIT_FOR_START,
  EXCHANGE_FIRMWARE_BUILD,
  EXCHANGE_FACTORY_DEFAULTS,
  EXCHANGE_FLASH_MODULE,
  EXCHANGE_KEYED_FLASH,
  EXCHANGE_READ_MODULE,
  EXCHANGE_WRITE_MODULE,
  EXCHANGE_WAIT_FOR_ANSWER,
  EXCHANGE_COUNT,
};

// Control bit 0 is unused.
constexpr uint8_t CONTROL_QUIET = 2;
constexpr uint8_t CONTROL_VERBOSE = 4;
constexpr uint8_t CONTROL_SMALL_BUFFER = 8;
constexpr uint8_t CONTROL_FAIL_SEND = 16;

constexpr int CONFIRM_INPUT_HEADER_LENGTH = 6;

constexpr uint8_t RECORD_FRAME = 0;
constexpr uint8_t RECORD_TIMEOUT = 2;
constexpr uint8_t RECORD_ERROR = 3;
constexpr uint8_t RECORD_FIX_HEADER = 4;
constexpr uint8_t RECORD_FIX_CHECKSUM = 8;
constexpr int RECORD_DELAY_SHIFT = 4;
constexpr int RECORD_DELAY_UNIT_MS = 10;
constexpr int RECORD_MAX_FRAME = 4095;
