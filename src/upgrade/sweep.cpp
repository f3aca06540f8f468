// Every adapter on every interface, each checked and upgraded in turn, and
// the tally of what became of them.
#include "upgrade/sweep.h"

#include <cstdio>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "upgrade/run_guard.h"

// One adapter: its check, counted; an interrupt that came meanwhile ends
// the run before the next adapter is touched.
static int check_and_count(plc_context *context, void *data) {
  run_tally *tally = static_cast<run_tally *>(data);
  if (check_device(context) == DEVICE_CURRENT)
    tally->current++;
  else
    tally->upgraded++;
  end_run_if_interrupted();
  return 0;
}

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
  for (int ifindex : chosen) {
    context->channel->ifindex = ifindex;
    upgrade_interface(context, interfaces, tally);
  }
  return static_cast<int>(chosen.size());
}

int upgrade_interface(plc_context *context, const std::vector<capture_interface> &interfaces,
                      run_tally *tally) {
  return visit_interface(context, interfaces, LAST_ANSWERED_FIRST, check_and_count, tally);
}
