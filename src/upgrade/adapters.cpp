// Looking at the adapters behind each interface and keeping copies of their
// configuration, without changing them: plcctl's list and backup.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

static int visit_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                           int (*visit)(plc_context *, void *), void *data) {
  struct channel *channel = context->channel;
  channel_open_listed(channel, HOMEPLUG_ETHERTYPE, interfaces);
  uint8_t devices[DEVICE_LIST_SIZE];
  int count = discover_devices(channel, context->frame, devices, sizeof devices);
  int result = 0;
  for (int i = 0; i < count && result == 0; ++i) {
    std::memcpy(channel->peer, devices + i * ADDRESS_LENGTH, ADDRESS_LENGTH);
    result = visit(context, data);
  }
  channel_close(channel);
  return result;
}

int visit_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                   int only_ifindex, int (*visit)(plc_context *, void *), void *data) {
  for (size_t i = 0; i < interfaces.size(); ++i) {
    int ifindex = static_cast<int>(i) + 1;
    if (only_ifindex != 0 && ifindex != only_ifindex) continue;
    context->channel->ifindex = ifindex;
    int result = visit_interface(context, interfaces, visit, data);
    if (result != 0) return result;
  }
  return 0;
}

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
  char address[ADDRESS_TEXT_SIZE];
  hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
  int length = read_pib(context, pib);
  if (length == PIB_DAMAGED) {
    peer_error(0, context, "Device PIB damaged");
    return -1;
  }
  if (length <= 0) {
    peer_error(0, context, "Can't read User PIB");
    return -1;
  }
  char name[JOURNAL_NAME_SIZE];
  char path[STATE_PATH_SIZE];
  if (save_user_pib(context->channel->peer, pib, static_cast<uint32_t>(length), name,
                    sizeof name) != 0) {
    int saved = errno;
    error(0, saved, "%s %s Can't save User PIB: %s", context->channel->name, address,
          state_file_text(name, path));
    return -1;
  }
  print_peer_line(context, "User PIB saved in %s", state_file_text(name, path));
  return 0;
}
