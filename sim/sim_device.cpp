// The simulated adapter's answers to each request, and its restarts.
#include "sim/sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "sim/sim_layout.h"

namespace {

// One row per request type the device understands. sim_handle_frame uses the row to decide whether
// a frame reaches a handler at all, and the two name functions at the end use it to translate
// between types and names.
struct request_kind {
  uint16_t mmtype;
  const char *name;
  size_t min_length;  // the request's fields end here
};

// The minimum lengths let record_fields and the handlers read their fixed fields without bounds
// checks of their own. A type added here also needs a case in handle_request, which otherwise ends
// with an empty confirm and writes a status into it.
constexpr request_kind REQUEST_KINDS[] = {
    {SIM_DEVICE_VERSION_REQ, "DEVICE_VERSION", SIM_HEADER_LENGTH},
    {SIM_DEVICE_ATTRIBUTES_REQ, "DEVICE_ATTRIBUTES", SIM_HEADER_LENGTH},
    {SIM_READ_MODULE_REQ, "READ_MODULE", SIM_READ_REQ_OFFSET + 4},
    {SIM_WRITE_MODULE_REQ, "WRITE_MODULE", SIM_WRITE_REQ_DATA},
    {SIM_FACTORY_DEFAULTS_REQ, "FACTORY_DEFAULTS", SIM_HEADER_LENGTH},
    {SIM_KEYED_FLASH_REQ, "KEYED_FLASH", SIM_KEYED_REQ_KEY + SIM_KEY_LENGTH},
    {SIM_FLASH_MODULE_REQ, "FLASH_MODULE", SIM_FLASH_REQ_MODULE + 1},
};

// Null means the type is not a request this device knows; callers test for it before using the
// row.
const request_kind *find_kind(uint16_t mmtype) {
  for (const request_kind &kind : REQUEST_KINDS) {
    if (kind.mmtype == mmtype) return &kind;
  }
  return nullptr;
}

// The caller must have checked that the frame holds six bytes from `offset` on.
bool same_address(const uint8_t *frame, size_t offset, const uint8_t *address) {
  return std::memcmp(frame + offset, address, 6) == 0;
}

// The last three address bytes as one big-endian number, so that stations can be found by
// arithmetic: an address ending in 00:01:10 gives 0x000110, or 272.
uint32_t low_bytes(const uint8_t *address) {
  return static_cast<uint32_t>(address[3]) << 16 | static_cast<uint32_t>(address[4]) << 8 |
         address[5];
}

// Which of the device's stations the frame is addressed to, or -1.
int64_t station_addressed(const sim_device &device, const uint8_t *frame) {
  // Stations take consecutive addresses that share the first three bytes. With a device ending in
  // 00:00:10 and 4 stations, 00:00:12 gives index 2, while 00:00:0F wraps to 0xFFFFFF, which is
  // not below 4, and gives -1.
  const uint8_t *to = frame + SIM_DESTINATION;
  if (std::memcmp(to, device.address.data(), 3) != 0) return -1;
  uint32_t index = (low_bytes(to) - low_bytes(device.address.data())) & 0xFFFFFF;
  return index < device.stations ? static_cast<int64_t>(index) : -1;
}

// The first fault of `kind` that applies to the `count`th request of its type.
const sim_fault *find_fault(const sim_device &device, sim_fault_kind kind, uint16_t mmtype,
                            uint32_t count) {
  // An `nth` of 0 matches every request of the type. Where several faults match, the earliest in
  // the list wins.
  for (const sim_fault &fault : device.faults) {
    if (fault.kind == kind && fault.request == mmtype && (fault.nth == 0 || fault.nth == count)) {
      return &fault;
    }
  }
  return nullptr;
}

// Builds a zero-filled frame back to the requester, with the header filled in. The source is the
// device's own address; sim_handle_frame overwrites it when another station was addressed or
// answers.
std::vector<uint8_t> new_frame(const sim_device &device, const uint8_t *request, uint16_t mmtype,
                               size_t length) {
  // Short confirms are raised to the minimum length, which is why callers with no data of their
  // own pass a length of 0.
  std::vector<uint8_t> frame(std::max(length, SIM_MIN_CONFIRM_LENGTH), 0);
  std::memcpy(frame.data() + SIM_DESTINATION, request + SIM_SOURCE, 6);
  std::memcpy(frame.data() + SIM_SOURCE, device.address.data(), 6);
  put_be16(frame.data(), SIM_ETHERTYPE, SIM_ETHERTYPE_MME);
  frame[SIM_MMV] = 0;
  put_le16(frame.data(), SIM_MMTYPE, mmtype);
  std::memcpy(frame.data() + SIM_OUI, SIM_OUI_BYTES, 3);
  return frame;
}

std::vector<uint8_t> version_confirm(const sim_device &device, const uint8_t *request,
                                     const std::string &text) {
  std::vector<uint8_t> frame =
      new_frame(device, request, SIM_DEVICE_VERSION_REQ + SIM_CONFIRM, SIM_VERSION_CONFIRM_LENGTH);
  frame[SIM_VERSION_DEVICE_TYPE] = device.device_type;
  // Copying one byte less than the field holds leaves a zero from new_frame after the text,
  // however long the text is.
  size_t copied = std::min(text.size(), SIM_VERSION_TEXT_SIZE - 1);
  std::memcpy(frame.data() + SIM_VERSION_TEXT, text.data(), copied);
  put_le32(frame.data(), SIM_VERSION_CHIP_ID, device.chip_id);
  return frame;
}

// The PIB as the device serves it: its active PIB, with the length field the
// fault knob may have set.
std::vector<uint8_t> served_pib(const sim_device &device) {
  // Works on a copy, so the false length is seen by readers only and the stored PIB stays as it
  // was. A negative knob means no override.
  std::vector<uint8_t> pib = device.user_pib;
  if (device.pib_length_field >= 0 && pib.size() >= SIM_PIB_LENGTH + 2) {
    put_le16(pib.data(), SIM_PIB_LENGTH, static_cast<uint16_t>(device.pib_length_field));
  }
  return pib;
}

// 0 when a downloaded PIB may be written to flash; the refusal code otherwise.
uint8_t check_pib(const std::vector<uint8_t> &pib) {
  // The size comes first because the length field and the key are read from these bytes, here and
  // in keyed_flash.
  if (pib.size() < SIM_PIB_KEY + SIM_KEY_LENGTH) return SIM_BAD_PIB;
  size_t length = get_le16(pib.data(), SIM_PIB_LENGTH);
  // The PIB's own length must reach past the key and fit in what was downloaded. Bytes beyond that
  // length are tolerated and stay out of the checksum.
  if (length < SIM_PIB_KEY + SIM_KEY_LENGTH || length > pib.size()) return SIM_BAD_PIB;
  if (checksum32(pib.data(), length, 0) != 0) return SIM_BAD_PIB_CHECKSUM;
  return 0;
}

// What handling one request in the normal phase produced.
struct answer {
  // Filled for refusals too, since a refused request is still confirmed with its status.
  std::vector<uint8_t> confirm;
  uint8_t status = 0;
  // Only a request for a restart: sim_handle_frame starts it once the confirm is queued.
  bool restart = false;
};

// Each handler checks the request, and changes the device only when the
// status it ends with (the forced one of a `refuse` fault, if any) is 0.
answer read_module(sim_device &device, const uint8_t *request, uint8_t forced) {
  answer result;
  uint8_t module = request[SIM_READ_REQ_MODULE];
  uint16_t length = get_le16(request, SIM_READ_REQ_LENGTH);
  uint32_t offset = get_le32(request, SIM_READ_REQ_OFFSET);
  if (module != SIM_PIB_MODULE) {
    result.status = SIM_BAD_MODULE;
  } else if (length == 0 || length > SIM_CHUNK_MAX) {
    result.status = SIM_BAD_LENGTH;
  }
  // A forced code replaces whatever the checks found. As 0 means nothing is forced, it can turn
  // success into refusal but not a refusal into success.
  if (forced) result.status = forced;
  // A refused read carries no data, though the confirm still echoes the length and offset asked
  // for.
  size_t data_length = result.status == 0 ? length : 0;
  result.confirm = new_frame(device, request, SIM_READ_MODULE_REQ + SIM_CONFIRM,
                             SIM_READ_CNF_DATA + data_length);
  uint8_t *frame = result.confirm.data();
  frame[SIM_STATUS] = result.status;
  put_le16(frame, SIM_READ_CNF_LENGTH, length);
  put_le32(frame, SIM_READ_CNF_OFFSET, offset);
  if (result.status != 0) return result;
  // The device confirms the length asked for; past the module's end it sends
  // zeros.
  std::vector<uint8_t> pib = served_pib(device);
  // With a PIB of 1000 bytes, a read of 200 at offset 900 copies 100 bytes and leaves 100 zeros
  // from new_frame. An offset at or past the end copies nothing and is still confirmed.
  if (offset < pib.size()) {
    size_t held = std::min<size_t>(length, pib.size() - offset);
    std::memcpy(frame + SIM_READ_CNF_DATA, pib.data() + offset, held);
  }
  // Covers the full length asked for, zeros included, and the bytes as served, so a changed length
  // field does not upset the transfer checksum.
  put_le32(frame, SIM_READ_CNF_CHECKSUM, checksum32(frame + SIM_READ_CNF_DATA, length, 0));
  return result;
}

// Checks one chunk of a download and appends it to the staged module. Nothing reaches flash here;
// flash_module and keyed_flash do that from the staged bytes.
answer write_module(sim_device &device, const uint8_t *request, size_t request_length,
                    uint8_t forced) {
  answer result;
  uint8_t module = request[SIM_WRITE_REQ_MODULE];
  uint16_t length = get_le16(request, SIM_WRITE_REQ_LENGTH);
  uint32_t offset = get_le32(request, SIM_WRITE_REQ_OFFSET);
  uint32_t checksum = get_le32(request, SIM_WRITE_REQ_CHECKSUM);
  const uint8_t *data = request + SIM_WRITE_REQ_DATA;
  std::vector<uint8_t> *staged = nullptr;
  // Module numbers start at 1 and the staging buffers at 0. Any other module leaves the pointer
  // null, which the first check below turns into a refusal.
  if (module == SIM_IMAGE_MODULE || module == SIM_PIB_MODULE) staged = &device.staged[module - 1];
  // The order matters: the length is proven to lie inside the frame before the checksum reads the
  // data. The subtraction from `request_length` cannot wrap, because the request table demands a
  // frame that reaches the data. Comparing `offset` with the room left avoids a sum that could
  // overflow 32 bits.
  if (!staged) {
    result.status = SIM_BAD_MODULE;
  } else if (length == 0 || length > SIM_CHUNK_MAX ||
             request_length - SIM_WRITE_REQ_DATA < length || SIM_MODULE_MAX - length < offset) {
    result.status = SIM_BAD_LENGTH;
  } else if (checksum32(data, length, 0) != checksum) {
    // Offset 0 is accepted at any time and starts the download over. After two chunks of 1000
    // bytes the buffer holds 2000, so the next offset must be 2000 or 0.
    result.status = SIM_BAD_CHECKSUM;
  } else if (offset != 0 && offset != staged->size()) {
    // A download starts at offset 0 and goes on where the last chunk ended;
    // a skipped or repeated chunk is refused rather than patched in.
    result.status = SIM_BAD_OFFSET;
  }
  if (forced) result.status = forced;
  result.confirm = new_frame(device, request, SIM_WRITE_MODULE_REQ + SIM_CONFIRM, 0);
  uint8_t *frame = result.confirm.data();
  frame[SIM_STATUS] = result.status;
  put_le16(frame, SIM_WRITE_CNF_LENGTH, length);
  put_le32(frame, SIM_WRITE_CNF_OFFSET, offset);
  // Past this point `staged` is not null, since a null one has set a status that a forced code
  // cannot clear.
  if (result.status != 0) return result;
  if (offset == 0) {
    // A new module is about as long as the one it replaces: room for that
    // at once spares a download the copies of a growing buffer.
    const std::vector<uint8_t> &current =
        module == SIM_IMAGE_MODULE ? device.firmware : device.user_pib;
    staged->clear();
    staged->reserve(current.size());
  }
  staged->insert(staged->end(), data, data + length);
  return result;
}

// Makes the staged PIB the user PIB and leaves the factory PIB alone, so a later FACTORY_DEFAULTS
// can still go back. Firmware is refused here; it goes through keyed_flash.
answer flash_module(sim_device &device, const uint8_t *request, uint8_t forced) {
  answer result;
  uint8_t module = request[SIM_FLASH_REQ_MODULE];
  if (module != SIM_PIB_MODULE) {
    result.status = SIM_BAD_MODULE;
  } else {
    result.status = check_pib(device.staged[SIM_PIB_MODULE - 1]);
  }
  if (forced) result.status = forced;
  result.confirm = new_frame(device, request, SIM_FLASH_MODULE_REQ + SIM_CONFIRM, 0);
  result.confirm[SIM_STATUS] = result.status;
  if (result.status != 0) return result;
  device.user_pib = device.staged[SIM_PIB_MODULE - 1];
  result.restart = true;
  return result;
}

// Installs staged firmware and PIB together, or neither: all checks run before the first change to
// the modules.
answer keyed_flash(sim_device &device, const uint8_t *request, uint8_t forced) {
  answer result;
  const uint8_t *key = request + SIM_KEYED_REQ_KEY;
  // Kept before any check, so the key is on record even when the request is refused.
  device.key_given.assign(key, key + SIM_KEY_LENGTH);
  const std::vector<uint8_t> &firmware = device.staged[SIM_IMAGE_MODULE - 1];
  const std::vector<uint8_t> &pib = device.staged[SIM_PIB_MODULE - 1];
  // Each check relies on the ones before it. In particular check_pib proves that the PIB reaches
  // past its key before the two keys are compared. A missing PIB is told apart from a damaged one
  // by its own status.
  if (request[SIM_KEYED_REQ_ACTION] != SIM_KEYED_ACTION_FACTORY) {
    result.status = SIM_BAD_MODULE;
  } else if (uint8_t image_status = sim_check_nvm(firmware)) {
    result.status = image_status;
  } else if (pib.empty()) {
    result.status = SIM_NO_PIB;
  } else if (uint8_t pib_status = check_pib(pib)) {
    result.status = pib_status;
  } else if (std::memcmp(key, pib.data() + SIM_PIB_KEY, SIM_KEY_LENGTH) != 0) {
    result.status = SIM_KEY_MISMATCH;
  }
  if (forced) result.status = forced;
  result.confirm = new_frame(device, request, SIM_KEYED_FLASH_REQ + SIM_CONFIRM, 0);
  result.confirm[SIM_STATUS] = result.status;
  if (result.status != 0) return result;
  // The staged image does not outlive the restart that follows, so the
  // device takes it over rather than copying a whole image before it confirms.
  device.firmware.swap(device.staged[SIM_IMAGE_MODULE - 1]);
  // `pib` refers to the staging buffer, which the swap above did not touch. It is emptied only
  // when the restart begins, so it can still be copied here.
  device.factory_pib = pib;
  device.user_pib = pib;  // the device runs on its new factory PIB until a user PIB is flashed
  // The new build and version text come from the device's settings, not from the image. An empty
  // new text keeps the old one.
  device.build = device.new_build;
  if (!device.new_version_text.empty()) device.version_text = device.new_version_text;
  result.restart = true;
  return result;
}

// Dispatches a request that sim_handle_frame has already checked against the table. Types with
// handlers of their own return early, having applied `forced` themselves; the others share the two
// status lines at the end.
answer handle_request(sim_device &device, uint16_t mmtype, const uint8_t *request, size_t length,
                      uint8_t forced) {
  answer result;
  switch (mmtype) {
    case SIM_DEVICE_VERSION_REQ:
      result.confirm = version_confirm(device, request, device.version_text);
      break;
    case SIM_DEVICE_ATTRIBUTES_REQ:
      result.confirm = new_frame(device, request, SIM_DEVICE_ATTRIBUTES_REQ + SIM_CONFIRM,
                                 SIM_ATTRIBUTES_CONFIRM_LENGTH);
      put_le32(result.confirm.data(), SIM_ATTRIBUTES_BUILD, device.build);
      break;
    case SIM_READ_MODULE_REQ:
      return read_module(device, request, forced);
    case SIM_WRITE_MODULE_REQ:
      return write_module(device, request, length, forced);
    case SIM_FLASH_MODULE_REQ:
      return flash_module(device, request, forced);
    case SIM_KEYED_FLASH_REQ:
      return keyed_flash(device, request, forced);
    case SIM_FACTORY_DEFAULTS_REQ:
      result.confirm = new_frame(device, request, SIM_FACTORY_DEFAULTS_REQ + SIM_CONFIRM, 0);
      // The checks in the other handlers have no counterpart here, so only a forced code can
      // refuse a return to the factory PIB.
      if (forced == 0) {
        device.user_pib = device.factory_pib;
        result.restart = true;
      }
      break;
  }
  result.status = forced;
  result.confirm[SIM_STATUS] = forced;
  return result;
}

// Copies the fields worth logging before the phase is looked at, so requests lost in the silence
// are recorded in full. Types without such fields keep the record's defaults.
void record_fields(sim_request &record, const uint8_t *frame) {
  switch (record.mmtype) {
    case SIM_READ_MODULE_REQ:
      record.module = frame[SIM_READ_REQ_MODULE];
      record.length = get_le16(frame, SIM_READ_REQ_LENGTH);
      record.offset = get_le32(frame, SIM_READ_REQ_OFFSET);
      break;
    case SIM_WRITE_MODULE_REQ:
      record.module = frame[SIM_WRITE_REQ_MODULE];
      record.length = get_le16(frame, SIM_WRITE_REQ_LENGTH);
      record.offset = get_le32(frame, SIM_WRITE_REQ_OFFSET);
      break;
    case SIM_FLASH_MODULE_REQ:
      record.module = frame[SIM_FLASH_REQ_MODULE];
      break;
    case SIM_KEYED_FLASH_REQ:
      record.action = frame[SIM_KEYED_REQ_ACTION];
      break;
  }
}

// Every fault of `kind` that applies to the `count`th request of its type.
std::vector<const sim_fault *> all_faults(const sim_device &device, sim_fault_kind kind,
                                          uint16_t mmtype, uint32_t count) {
  // Unlike find_fault this collects every match, since several runts may precede one confirm. The
  // pointers lead into `device.faults` and hold only while that list is unchanged.
  std::vector<const sim_fault *> found;
  for (const sim_fault &fault : device.faults) {
    if (fault.kind == kind && fault.request == mmtype && (fault.nth == 0 || fault.nth == count)) {
      found.push_back(&fault);
    }
  }
  return found;
}

// Sends `confirm` as the hostile-frame faults of its request say: runts of
// its first bytes before it, then the confirm itself, padded or cut.
void send_confirm(const sim_device &device, uint16_t mmtype, uint32_t count,
                  std::vector<uint8_t> confirm, std::vector<sim_reply> &replies,
                  uint32_t delay_ms) {
  for (const sim_fault *runt : all_faults(device, sim_fault_kind::runt_before, mmtype, count)) {
    // A runt longer than the confirm is sent as the whole confirm.
    size_t length = std::min<size_t>(runt->length, confirm.size());
    replies.push_back({delay_ms, std::vector<uint8_t>(confirm.begin(), confirm.begin() + length)});
  }
  // Padding comes before cutting, so both may apply: a confirm of 60 bytes padded to 100 and cut
  // to 30 goes out with 30. Padding only lengthens and cutting only shortens.
  if (const sim_fault *pad = find_fault(device, sim_fault_kind::long_confirm, mmtype, count)) {
    if (pad->length > confirm.size()) confirm.resize(pad->length, SIM_PADDING_BYTE);
  }
  if (const sim_fault *cut = find_fault(device, sim_fault_kind::cut_confirm, mmtype, count)) {
    if (cut->length < confirm.size()) confirm.resize(cut->length);
  }
  replies.push_back({delay_ms, std::move(confirm)});
}

// `confirm_ms` is when the confirm is due to leave, not when the request came, so the device does
// not fall silent before it has answered.
void begin_restart(sim_device &device, uint64_t confirm_ms) {
  ++device.restart_count;
  // Whatever was downloaded lived in the device's memory only.
  device.staged[0].clear();
  device.staged[1].clear();
  // Such a device counts the restart and loses its downloads, but goes on answering throughout.
  if (device.never_silent) return;
  device.restarting = true;
  // The silence lasts until at least one request has gone unanswered, however long that takes, so
  // a tool that polls slowly still meets it. `silence_end_ms` is therefore its earliest end.
  device.swallowed = false;
  device.restart_start_ms = confirm_ms;
  device.silence_end_ms = confirm_ms + device.restart_ms;
}

}  // namespace

// Works out the phase from the clock, without a timer. With a restart at 1000, 5000 ms of silence
// and 2000 ms of boot loader, a request swallowed at 3000 gives boot loader from 6000 and normal
// from 8000. If the first request comes at 6500, the silence ends at 6501 and normal returns at
// 8501.
sim_phase sim_phase_at(sim_device &device, uint64_t now_ms) {
  if (!device.restarting || now_ms < device.restart_start_ms) return sim_phase::normal;
  if (device.never_return) return sim_phase::silent;
  if (!device.swallowed || now_ms < device.silence_end_ms) return sim_phase::silent;
  if (now_ms - device.silence_end_ms < device.boot_loader_ms) return sim_phase::boot_loader;
  // The restart is closed by the first call after its end, which is why the device is not const
  // here.
  device.restarting = false;
  return sim_phase::normal;
}

void sim_handle_frame(sim_device &device, const uint8_t *frame, size_t length, uint64_t now_ms,
                      std::vector<sim_reply> &replies) {
  // The length is tested first, so the header can be read from here on.
  if (length < SIM_HEADER_LENGTH || get_be16(frame, SIM_ETHERTYPE) != SIM_ETHERTYPE_MME) return;
  int64_t station = station_addressed(device, frame);
  bool to_device = station >= 0;
  if (!to_device && !same_address(frame, SIM_DESTINATION, SIM_LOCAL_ADDRESS) &&
      !same_address(frame, SIM_DESTINATION, SIM_BROADCAST_ADDRESS)) {
    return;
  }
  uint16_t mmtype = get_le16(frame, SIM_MMTYPE);
  // Confirms and indications are other stations' answers, not requests.
  if ((mmtype & 3) != 0) return;
  // The latest requester becomes the target of flood frames, even if its request is ignored below.
  // The flood's clock starts with the first one and is not reset by later ones.
  std::memcpy(device.tool.data(), frame + SIM_SOURCE, 6);
  if (!device.tool_known) {
    device.tool_known = true;
    device.flood_start_ms = now_ms;
    device.flood_next_ms = now_ms;
  }

  sim_request record;
  record.mmtype = mmtype;
  const request_kind *kind = find_kind(mmtype);
  // Ignored requests are logged with their type only, and neither count towards a fault's `nth`
  // nor end the silence.
  if (!kind || length < kind->min_length || frame[SIM_MMV] != 0 ||
      std::memcmp(frame + SIM_OUI, SIM_OUI_BYTES, 3) != 0) {
    record.outcome = "ignored";
    device.requests.push_back(record);
    return;
  }
  record_fields(record, frame);

  switch (sim_phase_at(device, now_ms)) {
    case sim_phase::silent:
      // This is the request that lets the silence end. Moving the end to at least the next
      // millisecond keeps other requests of the same moment unanswered too.
      device.swallowed = true;
      device.silence_end_ms = std::max(device.silence_end_ms, now_ms + 1);
      record.outcome = "silent";
      device.requests.push_back(record);
      return;
    case sim_phase::boot_loader:
      record.outcome = "boot loader";
      // The boot loader answers only the version request, with its own text; others are logged and
      // get no reply.
      if (mmtype == SIM_DEVICE_VERSION_REQ) {
        std::vector<uint8_t> confirm = version_confirm(device, frame, SIM_BOOT_LOADER_TEXT);
        if (to_device) std::memcpy(confirm.data() + SIM_SOURCE, frame + SIM_DESTINATION, 6);
        replies.push_back({device.reply_delay_ms, std::move(confirm)});
      }
      device.requests.push_back(record);
      return;
    case sim_phase::normal:
      break;
  }

  // Counts from 1, per type, and only in the normal phase. A fault with `nth` 3 hits the third
  // request handled, not counting those sent during a restart.
  uint32_t count = ++device.handled[mmtype];
  const sim_fault *refusal = find_fault(device, sim_fault_kind::refuse, mmtype, count);
  // A request meant to have no effect leaves the user PIB as it was; only
  // then is it worth a copy, which every chunk of a download would pay.
  bool no_effect = find_fault(device, sim_fault_kind::no_effect, mmtype, count) != nullptr;
  std::vector<uint8_t> pib_before;
  if (no_effect) pib_before = device.user_pib;
  answer result = handle_request(device, mmtype, frame, length, refusal ? refusal->status : 0);
  // Only the user PIB is put back; the status, the confirm and any restart stay as the handler
  // left them.
  if (no_effect) device.user_pib = std::move(pib_before);
  record.status = result.status;
  record.outcome = result.status == 0 ? "confirmed" : "refused";

  // Only these two confirms echo a length and offset. The faults alter the finished confirm, after
  // the device has acted on the request.
  bool transfer = mmtype == SIM_READ_MODULE_REQ || mmtype == SIM_WRITE_MODULE_REQ;
  if (transfer) {
    uint8_t *confirm = result.confirm.data();
    bool read = mmtype == SIM_READ_MODULE_REQ;
    if (find_fault(device, sim_fault_kind::bad_length_echo, mmtype, count)) {
      size_t at = read ? SIM_READ_CNF_LENGTH : SIM_WRITE_CNF_LENGTH;
      put_le16(confirm, at, static_cast<uint16_t>(get_le16(confirm, at) + 1));
    }
    if (find_fault(device, sim_fault_kind::bad_offset_echo, mmtype, count)) {
      size_t at = read ? SIM_READ_CNF_OFFSET : SIM_WRITE_CNF_OFFSET;
      put_le32(confirm, at, get_le32(confirm, at) + 1);
    }
    if (read && find_fault(device, sim_fault_kind::bad_checksum, mmtype, count)) {
      put_le32(confirm, SIM_READ_CNF_CHECKSUM, ~get_le32(confirm, SIM_READ_CNF_CHECKSUM));
    }
  }

  // The extra frames share the confirm's delay, so their place in `replies` alone puts them ahead
  // of it.
  if (find_fault(device, sim_fault_kind::unrelated_before, mmtype, count)) {
    std::vector<uint8_t> unrelated = new_frame(device, frame, SIM_UNRELATED_MMTYPE, 0);
    replies.push_back({device.reply_delay_ms, std::move(unrelated)});
  }
  if (find_fault(device, sim_fault_kind::broadcast_before, mmtype, count)) {
    // From a station of its own (the device's address, locally
    // administered) to every station, as any host on the segment may send.
    std::vector<uint8_t> broadcast = new_frame(device, frame, SIM_UNRELATED_MMTYPE, 0);
    std::memcpy(broadcast.data() + SIM_DESTINATION, SIM_BROADCAST_ADDRESS, 6);
    // Sets the locally administered bit, so an address starting 00:B0:52 becomes 02:B0:52.
    broadcast[SIM_SOURCE] |= 0x02;
    replies.push_back({device.reply_delay_ms, std::move(broadcast)});
  }
  // Forged answers to requests sent to the device itself: discovery takes
  // every station's answer by design.
  if (to_device && find_fault(device, sim_fault_kind::impostor_before, mmtype, count)) {
    // Keeps the type and header of the real confirm but flips every byte from the status on, so a
    // status of 0 reads 0xFF. Only the source address and the contents tell it from the true
    // answer.
    std::vector<uint8_t> impostor = result.confirm;
    impostor.resize(std::max<size_t>(impostor.size(), SIM_HEADER_LENGTH));
    std::copy(frame + SIM_DESTINATION, frame + SIM_DESTINATION + 6, impostor.begin() + SIM_SOURCE);
    impostor[SIM_SOURCE] |= 0x02;
    for (size_t i = SIM_STATUS; i < impostor.size(); ++i) impostor[i] = ~impostor[i];
    replies.push_back({device.reply_delay_ms, std::move(impostor)});
  }
  // Only the confirm and its runts are withheld. The request has taken effect, and a restart it
  // caused still follows.
  if (find_fault(device, sim_fault_kind::drop_confirm, mmtype, count)) {
    record.outcome = "dropped";
  } else if (mmtype == SIM_DEVICE_VERSION_REQ && !to_device) {
    // Discovery: every station answers from its own address, one after
    // the other as stations sharing a medium do, not all in one burst.
    for (uint32_t index = 0; index < device.stations; ++index) {
      std::array<uint8_t, 6> source = sim_station_address(device, index);
      std::memcpy(result.confirm.data() + SIM_SOURCE, source.data(), 6);
      uint32_t delay_ms = device.reply_delay_ms + index * SIM_STATION_SPACING_MS;
      // The confirm is passed by copy because it is used again for the next copy and the next
      // station.
      for (int copy = device.answer_discovery_twice ? 2 : 1; copy > 0; --copy)
        send_confirm(device, mmtype, count, result.confirm, replies, delay_ms);
    }
  } else {
    // A request sent to one station is answered from that station's address; one sent to the local
    // or broadcast address is answered from the device's own.
    if (to_device) std::memcpy(result.confirm.data() + SIM_SOURCE, frame + SIM_DESTINATION, 6);
    send_confirm(device, mmtype, count, std::move(result.confirm), replies, device.reply_delay_ms);
  }
  device.requests.push_back(record);
  // Comes last, as it empties the staging buffers. With a reply delay of 20 ms, a request at 1000
  // starts the silence at 1020.
  if (result.restart) begin_restart(device, now_ms + device.reply_delay_ms);
}

// The reverse of station_addressed: carries run through the last three bytes and wrap there, so
// 00:00:FF is followed by 00:01:00 and FF:FF:FF by 00:00:00.
std::array<uint8_t, 6> sim_station_address(const sim_device &device, uint32_t index) {
  std::array<uint8_t, 6> address = device.address;
  uint32_t low = (low_bytes(address.data()) + index) & 0xFFFFFF;
  address[3] = static_cast<uint8_t>(low >> 16);
  address[4] = static_cast<uint8_t>(low >> 8);
  address[5] = static_cast<uint8_t>(low);
  return address;
}

// Adds at most one frame per call and returns when to call again, which serve_links uses to limit
// its wait. UINT64_MAX means nothing is planned, or no tool has been heard yet.
uint64_t sim_flood(sim_device &device, uint64_t now_ms, std::vector<std::vector<uint8_t>> &frames) {
  const sim_flood_plan &plan = device.flood;
  if (plan.every_ms == 0 || !device.tool_known) return UINT64_MAX;
  if (now_ms < device.flood_next_ms) return device.flood_next_ms;
  // Late calls do not catch up: the next frame is due a whole interval on.
  device.flood_next_ms = now_ms + plan.every_ms;
  // With bursts of 300 ms and pauses of 700, a call 1250 ms after the start falls at 250 in its
  // cycle and sends; one at 1300 falls at 300 and does not. If either is 0 the flood has no
  // pauses.
  if (plan.burst_ms > 0 && plan.pause_ms > 0 &&
      (now_ms - device.flood_start_ms) % (plan.burst_ms + plan.pause_ms) >= plan.burst_ms) {
    return device.flood_next_ms;
  }
  // Looking up the phase may close a finished restart, but a flood frame does not count as a
  // swallowed request.
  sim_phase phase = sim_phase_at(device, now_ms);
  if ((phase == sim_phase::normal && !plan.in_normal) ||
      (phase == sim_phase::silent && !plan.in_silent) ||
      (phase == sim_phase::boot_loader && !plan.in_boot_loader)) {
    return device.flood_next_ms;
  }
  // From a station of its own (the device's address, locally administered),
  // to the tool, of a type no request asks for.
  std::vector<uint8_t> frame(SIM_MIN_CONFIRM_LENGTH, 0);
  std::memcpy(frame.data() + SIM_DESTINATION, device.tool.data(), 6);
  std::memcpy(frame.data() + SIM_SOURCE, device.address.data(), 6);
  frame[SIM_SOURCE] |= 0x02;
  put_be16(frame.data(), SIM_ETHERTYPE, SIM_ETHERTYPE_MME);
  put_le16(frame.data(), SIM_MMTYPE, SIM_UNRELATED_MMTYPE);
  std::memcpy(frame.data() + SIM_OUI, SIM_OUI_BYTES, 3);
  // A running number that grows only with frames produced, so slots skipped by a pause or a phase
  // leave no gap in it.
  put_le32(frame.data(), SIM_PAYLOAD, static_cast<uint32_t>(device.flood_frames));
  frames.push_back(std::move(frame));
  ++device.flood_frames;
  return device.flood_next_ms;
}

std::string sim_mmtype_name(uint16_t mmtype) {
  if (const request_kind *kind = find_kind(mmtype)) return std::string(kind->name) + ".REQ";
  // A confirm's type is its request's plus SIM_CONFIRM. The cast brings the difference, computed
  // as an int, back to 16 bits.
  if (const request_kind *kind = find_kind(static_cast<uint16_t>(mmtype - SIM_CONFIRM))) {
    return std::string(kind->name) + ".CNF";
  }
  // Room for "0x", four digits and the closing zero, which take 7 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", mmtype);
  return text;
}

// Takes the bare name, in the table's exact spelling and without the ".REQ" that sim_mmtype_name
// adds. 0 means no such request.
uint16_t sim_request_by_name(const std::string &name) {
  for (const request_kind &kind : REQUEST_KINDS) {
    if (name == kind.name) return kind.mmtype;
  }
  return 0;
}
