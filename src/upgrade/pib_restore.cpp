// Putting a saved configuration back on an adapter: the file's checks, and the
// restore itself, which never loses the configuration the adapter had.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "mme/mme.h"
#include "nvm/nvm.h"
#include "upgrade/state.h"
#include "upgrade/upgrade.h"

// The header up to the checksum: less than this cannot say its own length.
static constexpr uint32_t PIB_HEADER_LENGTH = PIB_CHECKSUM_OFFSET + 4;

// A file that is no whole PIB: errno 0, since no call failed.
static int refuse(char *why, int why_size, const char *format, unsigned a, unsigned b = 0) {
  std::snprintf(why, static_cast<size_t>(why_size), format, a, b);
  errno = 0;
  return -1;
}

static int refuse_with_errno(char *why, int why_size, int descriptor) {
  int saved = errno;
  if (descriptor != -1) close(descriptor);
  std::snprintf(why, static_cast<size_t>(why_size), "%s", std::strerror(saved));
  errno = saved;
  return -1;
}

int check_saved_pib(const uint8_t *pib, uint32_t length, char *why, int why_size) {
  if (length < PIB_HEADER_LENGTH)
    return refuse(why, why_size, "not a PIB: %u bytes, too short for a PIB's header", length);
  uint16_t claimed = get_le16(pib, PIB_LENGTH_OFFSET);
  if (claimed != length)
    return refuse(why, why_size, "wrong size: %u bytes, but its length field says %u", length,
                  claimed);
  if (checksum32(pib, length, 0) != 0)
    return refuse(why, why_size, "bad checksum: the PIB does not hold its own checksum", 0);
  // Every PIB this tool saves was read from a device whose configuration the
  // new firmware takes (version 4.3) and is long enough to be stamped: a file
  // of any other kind is no backup of ours, whatever its checksum says.
  if (pib[PIB_VERSION_OFFSET] != 4 || pib[PIB_VERSION_OFFSET + 1] != 3)
    return refuse(why, why_size, "not a PIB of version 4.3: version %u.%u", pib[PIB_VERSION_OFFSET],
                  pib[PIB_VERSION_OFFSET + 1]);
  if (length < PIB_STAMPED_LENGTH)
    return refuse(why, why_size, "too short for a PIB: %u bytes, at least %u", length,
                  PIB_STAMPED_LENGTH);
  return 0;
}

int load_pib_file(const char *path, uint8_t *pib, char *why, int why_size) {
  // Opening a FIFO that has no writer would wait for one for ever; a regular
  // file, the only kind taken, reads the same without blocking.
  int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) return refuse_with_errno(why, why_size, -1);
  struct stat status;
  if (fstat(descriptor, &status) != 0) return refuse_with_errno(why, why_size, descriptor);
  if (!S_ISREG(status.st_mode)) {
    close(descriptor);
    return refuse(why, why_size, "not a regular file", 0);
  }
  if (status.st_size > PIB_BUFFER_SIZE) {
    close(descriptor);
    return refuse(why, why_size, "too large for a PIB: %u bytes, at most %u",
                  static_cast<unsigned>(status.st_size), PIB_BUFFER_SIZE);
  }
  std::memset(pib, 0, PIB_BUFFER_SIZE);
  size_t got = read_fully(descriptor, pib, PIB_BUFFER_SIZE);
  if (got < PIB_BUFFER_SIZE && errno != 0) return refuse_with_errno(why, why_size, descriptor);
  close(descriptor);
  uint32_t length = static_cast<uint32_t>(got);
  if (check_saved_pib(pib, length, why, why_size) != 0) return -1;
  return static_cast<int>(length);
}

// The download, the flash and the restart.
static void flash_pib(plc_context *context, const uint8_t *pib, uint32_t length) {
  char version_text[VERSION_TEXT_SIZE];
  write_module(context, PIB_MODULE, pib, length);
  if (flash_module(context, PIB_MODULE) != 0) error(1, 0, "Can't flash PIB");
  restart_wait(context, version_text);
}

int restore_adapter(plc_context *context, uint8_t *pib, uint32_t length, const char *file_name) {
  static uint8_t held[PIB_BUFFER_SIZE];
  char file[STATE_PATH_SIZE];
  escape_text(file_name, file, sizeof file);

  uint32_t build = read_firmware_build(context);
  if (build >= CURRENT_FIRMWARE_BUILD) {
    // The new firmware takes only a stamped PIB, as the upgrade writes it.
    if (pib_variant(pib) == 0)
      peer_error(1, context, "%s: PIB of no known variant; build %u takes only a stamped one", file,
                 build);
    stamp_pib(pib);
  }

  int held_length = read_pib(context, held);
  if (held_length == PIB_DAMAGED) peer_error(1, context, "Device PIB damaged");
  if (held_length <= 0) peer_error(1, context, "Can't read User PIB");
  if (static_cast<uint32_t>(held_length) == length && std::memcmp(held, pib, length) == 0) {
    print_peer_line(context, "already holds %s: nothing written", file);
    return 1;
  }

  // What the device holds now is a configuration too: it is kept first.
  char name[JOURNAL_NAME_SIZE];
  char path[STATE_PATH_SIZE];
  if (save_user_pib(context->channel->peer, held, static_cast<uint32_t>(held_length), name,
                    sizeof name) != 0) {
    int saved = errno;
    char address[ADDRESS_TEXT_SIZE];
    hex_text(context->channel->peer, ADDRESS_LENGTH, address, sizeof address);
    error(1, saved, "%s %s Can't save User PIB: %s", context->channel->name, address,
          state_file_text(name, path));
  }
  print_peer_line(context, "User PIB saved in %s", state_file_text(name, path));

  // From the first chunk on the device holds no usable PIB of its own: an
  // interrupt waits until the PIB has been read back.
  char left_as[2 * STATE_PATH_SIZE + 160];
  std::snprintf(left_as, sizeof left_as,
                "stopped mid-restore; the PIB it held is in %s; run the restore of %s again", path,
                file);
  window_open(context, left_as);
  flash_pib(context, pib, length);

  int read_back = read_pib(context, held);
  if (read_back <= 0 && read_back != PIB_DAMAGED) peer_error(1, context, "Can't read back the PIB");
  if (static_cast<uint32_t>(read_back) != length || std::memcmp(held, pib, length) != 0)
    peer_error(1, context, "PIB read back differs from %s", file);
  print_peer_line(context, "restored from %s", file);
  window_close();
  return 0;
}
