// Moving a module's bytes between the device and the host, one checksummed
// chunk of at most 1024 bytes at a time, never more than one on the way.
#include <cassert>
#include <cstring>

#include "console/console.h"
#include "console/progress.h"
#include "mme/mme.h"

const char *transfer_fault_text(transfer_fault fault) {
  switch (fault) {
    case TRANSFER_OK:
      return nullptr;
    case TRANSFER_UNEXPECTED:
      return "Unexpected response";
    case TRANSFER_REFUSED:
      return "Device refused request";
    case TRANSFER_LENGTH:
      return "Data length error";
    case TRANSFER_OFFSET:
      return "Data offset error";
    case TRANSFER_CHECKSUM:
      return "Bad Packet Checksum";
  }
  return nullptr;
}

transfer_fault check_read_confirm(const uint8_t *frame, uint16_t length, uint32_t offset) {
  assert(length <= MODULE_CHUNK_LENGTH);  // the data then lies within the frame buffer
  if (frame[STATUS_OFFSET] != 0) return TRANSFER_REFUSED;
  if (get_le16(frame, READ_CNF_LENGTH_OFFSET) != length) return TRANSFER_LENGTH;
  if (get_le32(frame, READ_CNF_OFFSET_OFFSET) != offset) return TRANSFER_OFFSET;
  // A confirm captured shorter than its data reads as zeros past its end,
  // since every read clears the buffer first; the checksum judges those too.
  uint32_t checksum = get_le32(frame, READ_CNF_CHECKSUM_OFFSET);
  if (checksum32(frame + READ_CNF_DATA_OFFSET, length, checksum) != 0) return TRANSFER_CHECKSUM;
  return TRANSFER_OK;
}

transfer_fault check_write_confirm(const uint8_t *frame, uint16_t length, uint32_t offset) {
  if (match_confirm(frame, MME_VERSION, WRITE_MODULE_CNF) != 0) return TRANSFER_UNEXPECTED;
  if (frame[STATUS_OFFSET] != 0) return TRANSFER_REFUSED;
  if (get_le16(frame, WRITE_CNF_LENGTH_OFFSET) != length) return TRANSFER_LENGTH;
  if (get_le32(frame, WRITE_CNF_OFFSET_OFFSET) != offset) return TRANSFER_OFFSET;
  return TRANSFER_OK;
}

// An echo that differs is the device answering another request than ours, so
// its line names the device; the other faults are bare lines.
static void report_read_fault(const plc_context *context, transfer_fault fault) {
  if (fault == TRANSFER_LENGTH || fault == TRANSFER_OFFSET)
    device_error(context, "%s", transfer_fault_text(fault));
  else
    error(0, 0, "%s", transfer_fault_text(fault));
}

int read_module(plc_context *context, uint8_t *buffer, int size, fault *failure) {
  uint8_t *frame = context->frame;
  uint32_t offset = 0;
  uint32_t module_length = 0;
  for (;;) {
    // Every request asks a whole chunk, the last one too; what the device
    // sends past the module's end is dropped below.
    begin_request(context, READ_MODULE_REQ);
    frame[READ_REQ_MODULE_OFFSET] = PIB_MODULE;
    put_le16(frame, READ_REQ_LENGTH_OFFSET, MODULE_CHUNK_LENGTH);
    put_le32(frame, READ_REQ_OFFSET_OFFSET, offset);
    context->frame_length = SHORT_REQUEST_LENGTH;
    if (plc_exchange(context, READ_MODULE_CNF, WRITE_FAILURE, false, failure) <= 0) return -1;
    transfer_fault fault = check_read_confirm(frame, MODULE_CHUNK_LENGTH, offset);
    if (fault != TRANSFER_OK) {
      report_read_fault(context, fault);
      return -1;
    }
    if (offset == 0) {
      // The module's 16-bit length field can claim far more than the caller's
      // buffer holds; such a module is refused whole rather than cut.
      module_length = get_le16(frame, READ_CNF_MODULE_LENGTH_OFFSET);
      if (size < 0 || module_length > static_cast<uint32_t>(size)) {
        error(0, 0, "Module too large for buffer");
        return -1;
      }
    }
    uint32_t chunk = module_length - offset;
    if (chunk > MODULE_CHUNK_LENGTH) chunk = MODULE_CHUNK_LENGTH;
    std::memcpy(buffer + offset, frame + READ_CNF_DATA_OFFSET, chunk);
    offset += chunk;
    if (offset == module_length) return static_cast<int>(offset);
  }
}

uint16_t write_chunk_length(uint32_t offset, uint32_t length) {
  uint32_t remaining = length - offset;
  return remaining < MODULE_CHUNK_LENGTH ? static_cast<uint16_t>(remaining)
                                         : static_cast<uint16_t>(MODULE_CHUNK_LENGTH);
}

void encode_write_request(plc_context *context, uint8_t module, const uint8_t *chunk,
                          uint16_t length, uint32_t offset) {
  uint8_t *frame = context->frame;
  begin_request(context, WRITE_MODULE_REQ);
  frame[WRITE_REQ_MODULE_OFFSET] = module;
  put_le16(frame, WRITE_REQ_LENGTH_OFFSET, length);
  put_le32(frame, WRITE_REQ_OFFSET_OFFSET, offset);
  put_le32(frame, WRITE_REQ_CHECKSUM_OFFSET, checksum32(chunk, length, 0));
  std::memcpy(frame + WRITE_REQ_DATA_OFFSET, chunk, length);
  // The request always goes out whole, whatever the chunk: the device
  // expects the full frame, zeros after a short chunk's data.
  context->frame_length = WRITE_MODULE_REQUEST_LENGTH;
}

fault write_module(plc_context *context, uint8_t module, const uint8_t *data, uint32_t length) {
  uint32_t offset = 0;
  while (offset < length) {
    uint16_t chunk = write_chunk_length(offset, length);
    encode_write_request(context, module, data + offset, chunk, offset);
    // Frames of other kinds are skipped as every exchange skips them: the
    // capture filter lets in any station's broadcasts, and one of them
    // arriving mid-download must not leave the device at factory defaults.
    fault failure;
    if (plc_exchange(context, WRITE_MODULE_CNF, RETURN_FAILURE, false, &failure) < 0)
      return failure;
    transfer_fault refused = check_write_confirm(context->frame, chunk, offset);
    if (refused != TRANSFER_OK)
      return fault_about(make_fault(1, 0, "%s", transfer_fault_text(refused)),
                         context->channel->peer);
    offset += chunk;
    progress_download(context, module, offset, length);
  }
  return fault_ok();
}
