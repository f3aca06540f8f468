// A PIB in a file: whether it is one this tool could have saved, and
// loading it without trusting what stands at the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nvm/nvm.h"
#include "pib/pib.h"

bool pib_is_version_4_3(const uint8_t *pib) {
  return pib[PIB_VERSION_OFFSET] == 4 && pib[PIB_VERSION_OFFSET + 1] == 3;
}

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
  if (!pib_is_version_4_3(pib))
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
