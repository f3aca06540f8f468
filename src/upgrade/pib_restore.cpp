// Putting a saved configuration back on an adapter, which never loses the
// configuration the adapter had.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "pib/pib.h"
#include "upgrade/adapters.h"
#include "upgrade/history.h"
#include "upgrade/history_list.h"
#include "upgrade/record.h"
#include "upgrade/run_guard.h"
#include "upgrade/state.h"
#include "upgrade/sweep.h"

// Ends the run when the history knows the file whose bytes have SHA-256
// `digest` as the backup of another adapter than the peer: one adapter's
// configuration carries its keys and identity, and on another it is never
// what a restore means. A history that cannot be read could not tell, and
// ends the run too.
static void refuse_another_adapters_backup(const plc_context *context, const uint8_t *digest,
                                           const char *file) {
  uint8_t owner[ADDRESS_LENGTH];
  char why[128];
  int known = history_backup_owner(digest, context->channel->peer, owner, why, sizeof why);
  if (known < 0) {
    char path[STATE_PATH_SIZE];
    error(1, 0, "Can't read %s: %s", state_file_text(HISTORY_FILE, path), why);
  }
  if (known == 0) return;
  char target[ADDRESS_TEXT_SIZE];
  char other[ADDRESS_TEXT_SIZE];
  hex_text(context->channel->peer, ADDRESS_LENGTH, target, sizeof target);
  hex_text(owner, ADDRESS_LENGTH, other, sizeof other);
  error(1, 0, "Can't restore %s onto %s: it is the backup of %s", file, target, other);
}

// The file's full path for the history, which outlives the folder the run
// was started in.
static const char *full_path(const char *file_name, char *path, size_t size) {
  char here[PATH_MAX];
  if (file_name[0] == '/' || !getcwd(here, sizeof here))
    std::snprintf(path, size, "%s", file_name);
  else
    std::snprintf(path, size, "%s/%s", here, file_name);
  return path;
}

int restore_adapter(plc_context *context, uint8_t *pib, uint32_t length, const char *file_name) {
  static uint8_t held[PIB_BUFFER_SIZE];
  char file[STATE_PATH_SIZE];
  escape_text(file_name, file, sizeof file);

  // The file's own bytes, before any stamp: what a backup's history line
  // holds the digest of.
  uint8_t digest[SHA256_LENGTH];
  backup_sha256(pib, length, digest);
  refuse_another_adapters_backup(context, digest, file);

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
  save_adapter_pib(context, held, static_cast<uint32_t>(held_length), "before-restore", build, 1,
                   path);
  char restored_path[STATE_PATH_SIZE];
  history_entry ending = history_about(context, "restore", "", "failed");
  ending.build_before = build;
  ending.backup = full_path(file_name, restored_path, sizeof restored_path);
  ending.sha256 = digest;
  history_watch(ending);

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
  ending.outcome = "restored";
  if (history_settle(ending) != 0) {
    char history[STATE_PATH_SIZE];
    error(0, errno, "Can't write %s", state_file_text(HISTORY_FILE, history));
  }
  print_peer_line(context, "restored from %s", file);
  window_close();
  return 0;
}
