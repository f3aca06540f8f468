// The whole life of one run: options, the NVM file, the sweep, the summary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "console/progress.h"
#include "upgrade/run_guard.h"
#include "upgrade/state.h"
#include "upgrade/sweep.h"

static channel the_channel = {
    .ifindex = 0,
    .name = nullptr,
    .peer = {},
    .host = {},
    .handle = nullptr,
    .errbuf = {},
    .timeout_ms = CHANNEL_TIMEOUT_MS,
    .flags = 0,
    .interface = {},
};

int plc_upgrade_main(int argc, char **argv) {
  plc_context context = run_context(&the_channel, nullptr);
  upgrade_options options = {.jobs = 1, .interfaces = {}};
  take_upgrade_options(argc, argv, &context, &options);
  if (argc != option_index) error(1, EPERM, "Unwanted command line arguments");
  if (context.nvm_file.descriptor == -1) error(1, 0, "No NVM file specified");
  check_upgrade_options(&options, context.flags);

  context.frame = static_cast<uint8_t *>(std::malloc(FRAME_BUFFER_SIZE));
  if (context.frame == nullptr) error(1, errno, "Can't allocate enough memory");
  // The status line goes only to a person watching a terminal: never into a
  // pipe or a log, and not beside hex dumps or in a quiet run.
  progress_enable(isatty(STDERR_FILENO) && !(context.flags & (PLC_QUIET | PLC_VERBOSE)));
  require_raw_frames();
  // The backups and records go where only we can write, and are found there
  // by the next run wherever it starts; a folder that cannot be trusted is
  // refused before any adapter is touched. The run lock lives there too.
  open_state_dir();
  // Two runs at once would each take the other's half-upgraded device for a
  // device of its own: the second stops before it touches any interface.
  run_lock_outcome lock = guard_run();
  if (!lock.ignored.empty()) error(0, 0, "%s", lock.ignored.c_str());
  if (lock.status != 0) error(lock.status, 0, "%s", lock.line.c_str());
  run_tally tally = {};
  // One adapter after another in this process, or several at once, each in
  // a worker of its own.
  int interface_count =
      options.jobs == 1 ? upgrade_all_interfaces(&context, &tally, options.interfaces)
                        : upgrade_in_parallel(&context, options.jobs, &tally, options.interfaces);
  progress_erase();
  std::free(context.frame);
  context.frame = nullptr;

  // An adapter whose upgrade a record says is unfinished was named on its
  // line: however the others went, the run did not succeed.
  if (tally.unfinished != 0) return 1;
  if (!(context.flags & PLC_VERBOSE)) {
    std::printf("Current %d Upgraded %d\n", tally.current, tally.upgraded);
  }
  if (tally.current != 0) return 2;
  if (tally.upgraded != 0) return 0;
  // Nothing was counted: say which of the two reasons it was.
  if (!(context.flags & PLC_QUIET))
    error(0, 0, "%s", interface_count == 0 ? "No Ethernet interface found" : "No adapter answered");
  return 3;
}
