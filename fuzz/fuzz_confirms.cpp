// Every confirm the tool reads, as arbitrary frames: the exchanges run their
// own code over the in-memory capture library, which hands them the frames,
// time-outs and capture errors that the input describes (confirm_input.h).
// Nothing they meet ends the process: each returns its fault, read here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "confirm_input.h"
#include "fake_pcap.h"
#include "fuzz_support.h"
#include "mme/mme.h"
#include "pib/pib.h"

namespace {

// Every input puts the guard directly after the run.size bytes its exchange may use, so a write up
// to 64 bytes past the end shows as a byte that is no longer 0xA5.
constexpr int GUARD_LENGTH = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

// Indexed by fuzzed_exchange, so the rows must keep the enumeration's order. The discovery, both
// waits and wait_for_answer share DEVICE_VERSION_CNF.
const uint16_t expected_confirms[EXCHANGE_COUNT] = {
    DEVICE_VERSION_CNF,   DEVICE_VERSION_CNF, DEVICE_VERSION_CNF, DEVICE_ATTRIBUTES_CNF,
    FACTORY_DEFAULTS_CNF, FLASH_MODULE_CNF,   KEYED_FLASH_CNF,    READ_MODULE_CNF,
    WRITE_MODULE_CNF,     DEVICE_VERSION_CNF,
};

uint8_t frame[FRAME_BUFFER_SIZE];
// The exchange's buffer (address list, version text, PIB or data to write),
// followed by the guard.
uint8_t area[PIB_BUFFER_SIZE + GUARD_LENGTH];
char interface_label[] = "nic1";

// Carries one exchange's arguments in and its outcome back. A failure status of 0 means the
// exchange returned normally, and only then is `result` judged.
struct exchange_run {
  fuzzed_exchange which;
  plc_context *context;
  uint8_t number;  // module or action
  int size;        // of the buffer in `area`
  int result;
  fault failure;  // what the exchange returned as a fault
};

// The exchanges report in two ways: most return a result and store a fault through `failure`,
// while read_firmware_build and write_module return the fault itself, so their result is set to 0
// here.
void run_exchange(exchange_run *run) {
  plc_context *context = run->context;
  fault *failure = &run->failure;
  switch (run->which) {
    case EXCHANGE_DISCOVER:
      run->result = discover_devices(context->channel, context->frame, area, run->size, failure);
      break;
    case EXCHANGE_WAIT_FOR_RESET:
      run->result = wait_for_reset(context, failure);
      break;
    case EXCHANGE_WAIT_FOR_START:
      run->result = wait_for_start(context, reinterpret_cast<char *>(area), run->size, failure);
      break;
    case EXCHANGE_FIRMWARE_BUILD: {
      uint32_t build = 0;
      *failure = read_firmware_build(context, &build);
      run->result = 0;
      break;
    }
    case EXCHANGE_FACTORY_DEFAULTS:
      run->result = restore_factory_defaults(context, failure);
      break;
    case EXCHANGE_FLASH_MODULE:
      run->result = flash_module(context, run->number, failure);
      break;
    case EXCHANGE_KEYED_FLASH:
      run->result = keyed_flash(context, run->number, failure);
      break;
    case EXCHANGE_READ_MODULE:
      run->result = read_module(context, area, run->size, failure);
      break;
    case EXCHANGE_WRITE_MODULE:
      *failure = write_module(context, run->number, area, static_cast<uint32_t>(run->size));
      run->result = 0;
      break;
    case EXCHANGE_WAIT_FOR_ANSWER:
      run->result = wait_for_answer(context, reinterpret_cast<char *>(area), run->size, failure);
      break;
    case EXCHANGE_COUNT:
      break;
  }
}

// Only fields from the EtherType up to the payload are replaced; the addresses before them stay as
// the input gave them. The loop must start at ETHERTYPE_OFFSET because the earlier bytes of
// `header` are never set, and it stops early on a frame too short for the whole header.
void fix_header(std::vector<uint8_t> &bytes, uint16_t mmtype) {
  uint8_t header[PAYLOAD_OFFSET];
  put_be16(header, ETHERTYPE_OFFSET, HOMEPLUG_ETHERTYPE);
  header[MMV_OFFSET] = MME_VERSION;
  put_le16(header, MMTYPE_OFFSET, mmtype);
  std::memcpy(header + OUI_OFFSET, VENDOR_OUI, sizeof VENDOR_OUI);
  for (size_t i = ETHERTYPE_OFFSET; i < PAYLOAD_OFFSET && i < bytes.size(); ++i)
    bytes[i] = header[i];
}

void fix_checksum(std::vector<uint8_t> &bytes) {
  if (bytes.size() < READ_CNF_DATA_OFFSET) return;
  // The confirm as the tool will hold it: cut to the buffer, zeros after.
  uint8_t held[FRAME_BUFFER_SIZE] = {};
  std::memcpy(held, bytes.data(), bytes.size() < sizeof held ? bytes.size() : sizeof held);
  // The size check above keeps this write inside the frame, since the checksum field ends where
  // the data starts. A 40-byte frame holds 4 data bytes, so its sum covers those and 1020 zeros.
  put_le32(bytes.data(), READ_CNF_CHECKSUM_OFFSET,
           checksum32(held + READ_CNF_DATA_OFFSET, MODULE_CHUNK_LENGTH, 0));
}

// Queues the reads the records describe.
void queue_reads(const uint8_t *data, size_t size, uint16_t mmtype) {
  size_t at = 0;
  while (at < size) {
    // Each pass consumes at least this byte, so the loop ends. For example, 0x34 is a frame (low
    // bits 0) with its header fixed (bit 2), no checksum fix, and a delay of 3 units, 30 ms.
    uint8_t record = data[at++];
    uint32_t delay_ms = static_cast<uint32_t>(record >> RECORD_DELAY_SHIFT) * RECORD_DELAY_UNIT_MS;
    switch (record & 3) {
      case RECORD_TIMEOUT:
        fake_pcap::queue_timeout();
        // Goes on to the next record, not just out of the switch: a time-out or error has no
        // length or bytes, and its delay bits are ignored.
        continue;
      case RECORD_ERROR:
        fake_pcap::queue_error();
        continue;
      default:
        break;
    }
    size_t length = 0;
    if (size - at >= 2) {
      // The mask equals modulo 4096: a length field of 0x1005 gives 5.
      length = get_le16(data, at) & RECORD_MAX_FRAME;
      at += 2;
    } else {
      // A lone trailing byte cannot hold a length; it is dropped, the frame stays empty and the
      // loop ends.
      at = size;
    }
    if (length > size - at) length = size - at;
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    // No capture holds an empty frame (the fake would hand it over without
    // any bytes at all).
    if (bytes.empty()) continue;
    if (record & RECORD_FIX_HEADER) fix_header(bytes, mmtype);
    if (record & RECORD_FIX_CHECKSUM) fix_checksum(bytes);
    fake_pcap::queue_frame(bytes, delay_ms);
  }
}

bool guard_intact(int size) {
  for (int i = size; i < size + GUARD_LENGTH; ++i) {
    if (area[i] != GUARD_BYTE) return false;
  }
  return true;
}

// An empty range counts as zero, so a completely filled buffer passes.
bool all_zero(const uint8_t *bytes, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < CONFIRM_INPUT_HEADER_LENGTH) return 0;
  // The modulo keeps the index into expected_confirms in range and EXCHANGE_COUNT itself out of
  // the switches: byte 17 gives 7, EXCHANGE_READ_MODULE.
  const auto which = static_cast<fuzzed_exchange>(data[0] % EXCHANGE_COUNT);
  const uint8_t control = data[1];
  const uint32_t retry_count = data[2] % 8;
  const uint16_t parameter = get_le16(data, 4);

  // The fake's state outlives a call, so it is reset before this input's reads are queued.
  fake_pcap::reset();
  fake_pcap::fail_send = control & CONTROL_FAIL_SEND;
  queue_reads(data + CONFIRM_INPUT_HEADER_LENGTH, size - CONFIRM_INPUT_HEADER_LENGTH,
              expected_confirms[which]);

  channel link = {};
  link.ifindex = 1;
  link.name = interface_label;
  const uint8_t peer[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};
  const uint8_t host[ADDRESS_LENGTH] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(link.peer, peer, sizeof peer);
  std::memcpy(link.host, host, sizeof host);
  link.timeout_ms = data[3];
  link.flags = control & CONTROL_VERBOSE ? CHANNEL_VERBOSE : 0;

  plc_context context = run_context(&link, frame);
  for (int i = 0; i < KEY_LENGTH; ++i) context.key[i] = static_cast<uint8_t>(0xC0 + i);
  context.retry_count = retry_count;
  if (control & CONTROL_QUIET) context.flags = PLC_QUIET;
  // The frame buffer is static; refilling it keeps one input's leftovers from affecting the next.
  std::memset(frame, 0xCC, sizeof frame);

  // The result starts at -2, which none of the result checks below accepts.
  exchange_run run = {which, &context, static_cast<uint8_t>(parameter), 0, -2, fault_ok()};
  const bool small = control & CONTROL_SMALL_BUFFER;
  switch (which) {
    case EXCHANGE_DISCOVER:
      // The + 1 lets a small buffer be anything from empty to full size.
      run.size = small ? parameter % (DEVICE_LIST_SIZE + 1) : DEVICE_LIST_SIZE;
      break;
    case EXCHANGE_WAIT_FOR_START:
    case EXCHANGE_WAIT_FOR_ANSWER:
      run.size = small ? parameter % (VERSION_TEXT_SIZE + 1) : VERSION_TEXT_SIZE;
      break;
    case EXCHANGE_READ_MODULE:
      run.size = small ? parameter % (PIB_BUFFER_SIZE + 1) : PIB_BUFFER_SIZE;
      break;
    case EXCHANGE_WRITE_MODULE:
      // Here the size is the length of data to write, so it comes from the parameter whatever the
      // small-buffer bit says.
      run.size = parameter % (PIB_BUFFER_SIZE + 1);
      break;
    default:
      break;
  }
  // A known, mostly non-zero pattern, so that the all_zero checks below cannot pass on bytes left
  // untouched; it is zero only where the low byte of i is 0x5A.
  for (int i = 0; i < run.size; ++i) area[i] = static_cast<uint8_t>(0x5A ^ i);
  std::memset(area + run.size, GUARD_BYTE, GUARD_LENGTH);

  run_exchange(&run);
  const bool ended = run.failure.status != 0;
  static const bool echo = std::getenv("PLC_FUZZ_ECHO") != nullptr;
  if (echo)
    std::fprintf(stderr, "exchange %d: %s %d, %zu frames sent\n", which,
                 ended ? "ended the run" : "returned", run.result, fake_pcap::sent.size());

  // Checked before the early return for a fault, so a failing exchange is held to its buffer too.
  FUZZ_CHECK(guard_intact(run.size));
  // Rounds up: 1025 bytes make 2 chunks, 0 bytes make none.
  const size_t chunks =
      (static_cast<size_t>(run.size) + MODULE_CHUNK_LENGTH - 1) / MODULE_CHUNK_LENGTH;
  for (const std::vector<uint8_t> &sent : fake_pcap::sent) {
    if (which == EXCHANGE_WRITE_MODULE)
      FUZZ_CHECK(sent.size() == WRITE_MODULE_REQUEST_LENGTH);
    else
      FUZZ_CHECK(sent.size() == SHORT_REQUEST_LENGTH);
  }
  // The clock never fails here: only the exchanges whose failures end the
  // run by design return a fault, always with status 1 and a line.
  if (ended) {
    FUZZ_CHECK(which == EXCHANGE_FIRMWARE_BUILD || which == EXCHANGE_WRITE_MODULE);
    FUZZ_CHECK(run.failure.status == 1 && !run.failure.line.empty());
    // The checks below describe completed exchanges; a write_module that failed may have sent
    // fewer frames than there are chunks.
    return 0;
  }

  switch (which) {
    case EXCHANGE_DISCOVER:
      FUZZ_CHECK(run.result >= 0 && run.result <= run.size / ADDRESS_LENGTH);
      FUZZ_CHECK(fake_pcap::sent.size() <= 1);
      // Entries after the found addresses must be cleared: with 2 devices in a 20-byte buffer,
      // bytes 12 to 19 are zero.
      FUZZ_CHECK(all_zero(area, run.result * ADDRESS_LENGTH, run.size));
      break;
    case EXCHANGE_WAIT_FOR_RESET:
    case EXCHANGE_WAIT_FOR_START:
      FUZZ_CHECK(run.result == 0 || run.result == -1);
      // With a retry_count of 0, no request may be sent at all.
      FUZZ_CHECK(fake_pcap::sent.size() <= retry_count);
      if (which == EXCHANGE_WAIT_FOR_RESET && run.result == 0)
        FUZZ_CHECK(context.frame_length == 0);
      if (which == EXCHANGE_WAIT_FOR_START && run.result == 0) {
        FUZZ_CHECK(context.device_type < DEVICE_TYPE_COUNT);
        // strncpy's contract: nothing but zeros after the text's end.
        const void *end = std::memchr(area, 0, static_cast<size_t>(run.size));
        // Without a zero the text fills the whole buffer and there is no tail to check.
        if (end)
          FUZZ_CHECK(
              all_zero(area, static_cast<int>(static_cast<const uint8_t *>(end) - area), run.size));
      }
      break;
    case EXCHANGE_FACTORY_DEFAULTS:
    case EXCHANGE_FLASH_MODULE:
    case EXCHANGE_KEYED_FLASH:
      FUZZ_CHECK(run.result == 0 || run.result == -1);
      FUZZ_CHECK(fake_pcap::sent.size() <= 1);
      break;
    case EXCHANGE_READ_MODULE:
      FUZZ_CHECK(run.result >= -1 && run.result <= run.size);
      // A full 16000-byte buffer is 16 chunks, so at most 17 requests.
      FUZZ_CHECK(fake_pcap::sent.size() <= chunks + 1);
      // The module's own length field arrived with the module.
      if (run.result >= 6) FUZZ_CHECK(get_le16(area, 4) == run.result);
      break;
    case EXCHANGE_WRITE_MODULE:
      FUZZ_CHECK(run.result == 0);
      // A write that returns no fault has sent exactly one request per chunk, and none for empty
      // data.
      FUZZ_CHECK(fake_pcap::sent.size() == chunks);
      break;
    default:
      break;
  }
  return 0;
}
