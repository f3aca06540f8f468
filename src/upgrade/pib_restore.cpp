// Putting a saved configuration back on an adapter, which never loses the
// configuration the adapter had.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"
#include "upgrade/adapters.h"
#include "upgrade/record.h"
#include "upgrade/run_guard.h"
#include "upgrade/sweep.h"

int restore_adapter(plc_context *context, uint8_t *pib, uint32_t length, const char *file_name) {
  static uint8_t held[PIB_BUFFER_SIZE];
  char file[STATE_PATH_SIZE];
  escape_text(file_name, file, sizeof file);

  uint32_t build = 0;
  end_on_fault(read_firmware_build(context, &build));
  if (build >= CURRENT_FIRMWARE_BUILD) {
    // The new firmware takes only a stamped PIB, as the upgrade writes it.
    if (pib_variant(pib) == 0)
      peer_error(1, 0, context, "%s: PIB of no known variant; build %u takes only a stamped one",
                 file, build);
    end_on_fault(stamp_pib(pib));
  }

  fault failure;
  int held_length = read_pib(context, held, &failure);
  end_on_fault(failure);
  if (held_length == PIB_DAMAGED) peer_error(1, 0, context, "Device PIB damaged");
  if (held_length <= 0) peer_error(1, 0, context, "Can't read User PIB");
  if (static_cast<uint32_t>(held_length) == length && std::memcmp(held, pib, length) == 0) {
    print_peer_line(context, "already holds %s: nothing written", file);
    return 1;
  }

  // What the device holds now is a configuration too: it is kept first.
  char path[STATE_PATH_SIZE];
  save_adapter_pib(context, held, static_cast<uint32_t>(held_length), 1, path);

  // From the first chunk on the device holds no usable PIB of its own: an
  // interrupt waits until the PIB has been read back.
  char left_as[2 * STATE_PATH_SIZE + 160];
  std::snprintf(left_as, sizeof left_as,
                "stopped mid-restore; the PIB it held is in %s; run the restore of %s again", path,
                file);
  window_open(context, left_as);
  char version_text[VERSION_TEXT_SIZE];
  end_on_fault(flash_pib(context, pib, length, "PIB", version_text));

  int read_back = read_pib(context, held, &failure);
  end_on_fault(failure);
  if (read_back <= 0 && read_back != PIB_DAMAGED)
    peer_error(1, 0, context, "Can't read back the PIB");
  if (static_cast<uint32_t>(read_back) != length || std::memcmp(held, pib, length) != 0)
    peer_error(1, 0, context, "PIB read back differs from %s", file);
  print_peer_line(context, "restored from %s", file);
  window_close();
  return 0;
}
