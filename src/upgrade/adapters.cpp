// Looking at the adapters behind each interface and keeping copies of their
// configuration, without changing them: plcctl's list and backup.
#include "upgrade/adapters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"
#include "upgrade/record.h"

void read_adapter_entry(plc_context *context, std::vector<adapter_entry> *entries) {
  adapter_entry entry = {};
  std::snprintf(entry.interface, sizeof entry.interface, "%s", context->channel->name);
  std::memcpy(entry.address, context->channel->peer, ADDRESS_LENGTH);
  // The copy fills at most VERSION_TEXT_SIZE bytes, so the last one stays a
  // terminator even for a text that fills the field.
  int version = read_device_version(context, entry.version, VERSION_TEXT_SIZE);
  if (version == 0) entry.device_type = context->device_type;
  int build = query_firmware_build(context, &entry.build);
  entry.answered = version == 0 && build == 0;
  char backup_name[JOURNAL_NAME_SIZE];
  char why[128];
  entry.resume_pending =
      journal_read(entry.address, backup_name, sizeof backup_name, why, sizeof why) != 0;
  entries->push_back(entry);
}

int backup_adapter(plc_context *context) {
  static uint8_t pib[PIB_BUFFER_SIZE];
  int length = read_pib(context, pib);
  if (length == PIB_DAMAGED) {
    peer_error(0, 0, context, "Device PIB damaged");
    return -1;
  }
  if (length <= 0) {
    peer_error(0, 0, context, "Can't read User PIB");
    return -1;
  }
  char name[JOURNAL_NAME_SIZE];
  char path[STATE_PATH_SIZE];
  if (save_user_pib(context->channel->peer, pib, static_cast<uint32_t>(length), name,
                    sizeof name) != 0) {
    int saved = errno;
    peer_error(0, saved, context, "Can't save User PIB: %s", state_file_text(name, path));
    return -1;
  }
  print_peer_line(context, "User PIB saved in %s", state_file_text(name, path));
  return 0;
}
