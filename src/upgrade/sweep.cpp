// Every adapter on every interface, each checked and upgraded in turn, and
// the tally of what became of them.
#include "upgrade/sweep.h"

#include <cstdio>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "upgrade/pending_records.h"
#include "upgrade/run_guard.h"

namespace {

struct sweep_walk {
  run_tally *tally;
  std::vector<adapter_place> met;  // every adapter checked, for the records of the others
};

// One adapter: its check, counted; an interrupt that came meanwhile ends
// the run before the next adapter is touched.
int check_and_count(plc_context *context, void *data) {
  sweep_walk *walk = static_cast<sweep_walk *>(data);
  note_adapter_place(context, &walk->met);
  if (check_device(context) == DEVICE_CURRENT)
    walk->tally->current++;
  else
    walk->tally->upgraded++;
  end_run_if_interrupted();
  return 0;
}

// After the adapters that answered discovery: the records of those that did
// not, each adapter checked (and so resumed) if it answers its own address on
// one of the `chosen` interfaces, named if it stays silent.
void finish_pending_records(plc_context *context, const std::vector<capture_interface> &interfaces,
                            const std::vector<int> &chosen, sweep_walk *walk) {
  std::vector<adapter_place> pending;
  if (look_for_pending_adapters(context, interfaces, chosen, walk->met, &pending, nullptr) != 0) {
    walk->tally->unfinished++;
    return;
  }
  for (const adapter_place &adapter : pending)
    if (adapter.ifindex != 0) visit_place(context, interfaces, adapter, check_and_count, walk);
  name_silent_adapters(pending, walk->tally);
}

}  // namespace

int upgrade_all_interfaces(plc_context *context, run_tally *tally,
                           const std::vector<std::string> &names) {
  // One scan of the capture sources for the whole run: the numbering here,
  // and each interface's name and address when it is opened as "nic<n>".
  std::vector<capture_interface> interfaces;
  if (capture_interfaces(&interfaces) < 0) return 0;
  std::vector<int> chosen = chosen_interfaces(interfaces, names);
  // The frame dumps that follow name no interface: this says which system
  // interface each "nic<n>" of the run's lines is.
  if (context->flags & PLC_VERBOSE) {
    for (int ifindex : chosen) {
      char name[256];
      escape_text(interfaces[static_cast<size_t>(ifindex) - 1].name.c_str(), name, sizeof name);
      console_line line;
      line_start(&line, stderr);
      line_append(&line, "Interface nic%d is %s", ifindex, name);
      line_finish(&line);
    }
  }
  sweep_walk walk = {tally, {}};
  for (int ifindex : chosen) {
    context->channel->ifindex = ifindex;
    // The device that answered last is handled first.
    visit_interface(context, interfaces, LAST_ANSWERED_FIRST, check_and_count, &walk);
  }
  finish_pending_records(context, interfaces, chosen, &walk);
  return static_cast<int>(chosen.size());
}

int upgrade_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                      run_tally *tally) {
  sweep_walk walk = {tally, {}};
  return visit_interface(context, interfaces, LAST_ANSWERED_FIRST, check_and_count, &walk);
}
