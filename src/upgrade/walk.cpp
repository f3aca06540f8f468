// The walk over every capture interface and every adapter that answers on
// it, which the sweep and plcctl's commands share.
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "upgrade/sweep.h"

// The caller sets channel->ifindex first. Discovery runs once and its addresses stay in a local
// array, so each visit can change channel->peer without disturbing the list. The first nonzero
// result ends the walk and is returned, after the channel is closed.
int visit_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                    adapter_order order, int (*visit)(plc_context *, void *), void *data) {
  struct channel *channel = context->channel;
  channel_open_listed(channel, HOMEPLUG_ETHERTYPE, interfaces);
  uint8_t devices[DEVICE_LIST_SIZE];
  int count = discover_devices(channel, context->frame, devices, sizeof devices);
  int result = 0;
  for (int visited = 0; visited < count && result == 0; ++visited) {
    // With three answers the reverse order visits entries 2, 1, 0.
    int i = order == FIRST_ANSWERED_FIRST ? visited : count - 1 - visited;
    std::memcpy(channel->peer, devices + i * ADDRESS_LENGTH, ADDRESS_LENGTH);
    result = visit(context, data);
  }
  channel_close(channel);
  return result;
}

// A visit callback whose `places` must point to a vector of adapter_place. Returning 0 keeps the
// walk going, so every adapter gets noted.
int note_adapter_place(plc_context *context, void *places) {
  adapter_place place = {context->channel->ifindex, {}};
  std::memcpy(place.address, context->channel->peer, ADDRESS_LENGTH);
  static_cast<std::vector<adapter_place> *>(places)->push_back(place);
  return 0;
}

// Returns to one noted adapter without a new discovery: the stored index picks the interface and
// the stored address becomes the peer.
int visit_place(plc_context *context, const std::vector<capture_interface> &interfaces,
                const adapter_place &place, int (*visit)(plc_context *, void *), void *data) {
  struct channel *channel = context->channel;
  channel->ifindex = place.ifindex;
  channel_open_listed(channel, HOMEPLUG_ETHERTYPE, interfaces);
  std::memcpy(channel->peer, place.address, ADDRESS_LENGTH);
  int result = visit(context, data);
  channel_close(channel);
  return result;
}

int visit_adapters(plc_context *context, const std::vector<capture_interface> &interfaces,
                   int only_ifindex, adapter_order order, int (*visit)(plc_context *, void *),
                   void *data) {
  for (size_t i = 0; i < interfaces.size(); ++i) {
    // Indices count from 1, which leaves 0 in `only_ifindex` to mean every interface.
    int ifindex = static_cast<int>(i) + 1;
    if (only_ifindex != 0 && ifindex != only_ifindex) continue;
    context->channel->ifindex = ifindex;
    int result = visit_interface(context, interfaces, order, visit, data);
    if (result != 0) return result;
  }
  return 0;
}

// No names selects every interface, but one name the lookup refuses empties the whole result.
std::vector<int> chosen_interfaces(const std::vector<capture_interface> &interfaces,
                                   const std::vector<std::string> &names) {
  std::vector<int> chosen;
  for (const std::string &name : names)
    if (capture_interface_index(interfaces, name.c_str()) < 0) return chosen;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    bool named = names.empty();
    // The result follows interface order without repeats: names c, a, c over interfaces a, b, c
    // give 1, 3.
    for (const std::string &name : names) named = named || interfaces[i].name == name;
    if (named) chosen.push_back(static_cast<int>(i) + 1);
  }
  return chosen;
}
