// The walk over every capture interface and every device that answers on it.
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

int32_t current_count = 0;
int32_t upgraded_count = 0;

void upgrade_all_interfaces(plc_context *context) {
  // The same filtered list that channel_open numbers its interfaces by, so
  // that position n here is the interface opened as "nic<n>".
  std::vector<std::string> names;
  if (capture_device_names(&names) < 0) return;
  context->channel->ifindex = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    context->channel->ifindex++;
    upgrade_interface(context);
  }
}

int upgrade_interface(plc_context *context) {
  struct channel *channel = context->channel;
  channel_open(channel, HOMEPLUG_ETHERTYPE);
  uint8_t devices[DEVICE_LIST_SIZE];
  int count = discover_devices(channel, context->frame, devices, sizeof devices);
  // The device that answered last is handled first.
  for (int i = count - 1; i >= 0; --i) {
    std::memcpy(channel->peer, devices + i * ADDRESS_LENGTH, ADDRESS_LENGTH);
    check_device(context);
    end_run_if_interrupted();
  }
  channel_close(channel);
  return 0;
}
