// The walk over every capture interface and every device that answers on it.
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "upgrade/upgrade.h"

int32_t current_count = 0;
int32_t upgraded_count = 0;

int upgrade_all_interfaces(plc_context *context) {
  // One scan of the capture sources for the whole run: the numbering here,
  // and each interface's name and address when it is opened as "nic<n>".
  std::vector<capture_interface> interfaces;
  if (capture_interfaces(&interfaces) < 0) return 0;
  context->channel->ifindex = 0;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    context->channel->ifindex++;
    upgrade_interface(context, interfaces);
  }
  return static_cast<int>(interfaces.size());
}

int upgrade_interface(plc_context *context, const std::vector<capture_interface> &interfaces) {
  struct channel *channel = context->channel;
  channel_open_listed(channel, HOMEPLUG_ETHERTYPE, interfaces);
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
