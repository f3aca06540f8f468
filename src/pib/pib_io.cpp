// The PIB on the wire: reading the device's, and putting one in its place.
#include <cstring>

#include "mme/mme.h"
#include "pib/pib.h"

// A PIB too short to hold its own length field would leave that field zero,
// and its length would not match: such a read counts as failed. One that
// fails its own checksum came whole but is not a configuration to carry
// over or to keep: put back later, it would be refused or do harm.
int read_pib(plc_context *context, uint8_t *pib, fault *failure) {
  std::memset(pib, 0, PIB_BUFFER_SIZE);
  int length = read_module(context, pib, PIB_BUFFER_SIZE, failure);
  if (length <= 0) return length;
  if (get_le16(pib, PIB_LENGTH_OFFSET) != length) return -1;
  if (checksum32(pib, static_cast<size_t>(length), 0) != 0) return PIB_DAMAGED;
  return length;
}

// A download that failed is never flashed: the device would take whatever
// part of the PIB arrived. Its fault is the download's own line.
fault flash_pib(plc_context *context, const uint8_t *pib, uint32_t length, const char *what,
                char *version_text) {
  fault failure = write_module(context, PIB_MODULE, pib, length);
  if (failure.status != 0) return failure;
  if (flash_module(context, PIB_MODULE, &failure) != 0) {
    if (failure.status != 0) return failure;
    return fault_about(make_fault(1, 0, "Can't flash %s", what), context->channel->peer);
  }
  return restart_wait(context, version_text);
}
