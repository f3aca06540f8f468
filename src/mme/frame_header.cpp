/*
 * Builds the headers of a request and tests received frames by kind and by sender. The two tests
 * are separate, so a caller that wants a confirm from one station needs both.
 */
#include <cstring>

#include "mme/mme.h"

int encode_ethernet_header(uint8_t *frame, const uint8_t *destination, const uint8_t *source,
                           uint16_t ethertype) {
  std::memcpy(frame + DESTINATION_OFFSET, destination, ADDRESS_LENGTH);
  std::memcpy(frame + SOURCE_OFFSET, source, ADDRESS_LENGTH);
  put_be16(frame, ETHERTYPE_OFFSET, ethertype);
  return ETHERNET_HEADER_LENGTH;
}

int encode_mme_header(uint8_t *header, uint8_t mmv, uint16_t mmtype) {
  header[0] = mmv;
  // Little-endian, unlike the EtherType: 0xA000 goes out as 00 A0.
  put_le16(header, 1, mmtype);
  std::memcpy(header + 3, VENDOR_OUI, sizeof VENDOR_OUI);
  return MME_HEADER_LENGTH;
}

int match_confirm(const uint8_t *frame, uint8_t mmv, uint16_t mmtype) {
  if (get_be16(frame, ETHERTYPE_OFFSET) != HOMEPLUG_ETHERTYPE) return -1;
  if (frame[MMV_OFFSET] != mmv) return -1;
  if (get_le16(frame, MMTYPE_OFFSET) != mmtype) return -1;
  if (std::memcmp(frame + OUI_OFFSET, VENDOR_OUI, sizeof VENDOR_OUI) != 0) return -1;
  return 0;
}

int match_source(const uint8_t *frame, const uint8_t *station) {
  return std::memcmp(frame + SOURCE_OFFSET, station, ADDRESS_LENGTH) == 0 ? 0 : -1;
}

int begin_request(plc_context *context, uint16_t mmtype) {
  // Clearing comes first, so bytes of an earlier frame cannot go out as payload or padding of a
  // short request.
  std::memset(context->frame, 0, FRAME_BUFFER_SIZE);
  int offset = encode_ethernet_header(context->frame, context->channel->peer,
                                      context->channel->host, HOMEPLUG_ETHERTYPE);
  // The second header starts where the first ended: 14 + 6 gives the payload offset, 20.
  offset += encode_mme_header(context->frame + offset, MME_VERSION, mmtype);
  return offset;
}
