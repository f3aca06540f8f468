// The NVM file checks: the name before the file is opened, then the chain of
// headers and images, streamed from the descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console/console.h"
#include "nvm/nvm.h"

// The image is streamed through this block rather than a word per read: the
// memory needed stays fixed however long the image is.
constexpr size_t READ_BLOCK_SIZE = 64 * 1024;

// Reads until `count` bytes have come, the file ends or a read fails. Returns
// the bytes read; errno tells a failure from the end of the file.
static size_t read_fully(int descriptor, uint8_t *buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(descriptor, buffer + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

static bool acceptable_name_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int check_file_name(const char *path) {
  const char *name = path;
  for (const char *p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  for (const char *p = name; *p; ++p) {
    if (!acceptable_name_character(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}

uint32_t check_image(int descriptor, uint32_t length, uint32_t seed) {
  static uint8_t block[READ_BLOCK_SIZE];
  uint32_t sum = seed;
  // Only whole words are read: the last 1 to 3 bytes are neither read nor
  // checked, and the position stays behind the last word.
  uint32_t remaining = length & ~3u;
  while (remaining > 0) {
    size_t want = remaining < READ_BLOCK_SIZE ? remaining : READ_BLOCK_SIZE;
    if (read_fully(descriptor, block, want) != want) return 0xFFFFFFFF;
    sum = ~checksum32(block, want, sum);
    remaining -= static_cast<uint32_t>(want);
  }
  return ~sum;
}

int check_nvm_file(const nvm_file *file) {
  uint8_t header[NVM_HEADER_LENGTH];
  uint32_t offset = 0;
  int chain_position = 0;
  // A short read or a wrong word leaves errno alone; clearing it keeps a stale
  // number from an earlier call out of those lines.
  errno = 0;
  for (;;) {
    // The offset is a signed 32-bit file position: one with the top bit set
    // cannot be sought, so the walk ends there and the file is accepted. The
    // sign is tested first, since 0xFFFFFFFF would read as lseek's own -1.
    off_t position = static_cast<int32_t>(offset);
    if (position < 0 || lseek(file->descriptor, position, SEEK_SET) != position) return 0;
    if (read_fully(file->descriptor, header, sizeof header) != sizeof header) {
      error(1, errno, "Can't read header: %s (%d)", file->name, chain_position);
    }
    if (get_le32(header, NVM_HEADER_VERSION_OFFSET) != NVM_HEADER_VERSION) {
      error(1, errno, "Bad header version: %s (%d)", file->name, chain_position);
    }
    if (checksum32(header, sizeof header, 0) != 0) {
      error(1, errno, "Bad header checksum: %s (%d)", file->name, chain_position);
    }
    uint32_t image_length = get_le32(header, NVM_IMAGE_LENGTH_OFFSET);
    uint32_t image_checksum = get_le32(header, NVM_IMAGE_CHECKSUM_OFFSET);
    if (check_image(file->descriptor, image_length, image_checksum) != 0) {
      error(1, errno, "Bad image checksum: %s (%d)", file->name, chain_position);
    }
    uint32_t next_header = get_le32(header, NVM_NEXT_HEADER_OFFSET);
    if (next_header == 0) return 0;
    // Offsets must climb: one that stays or goes back would walk the same
    // headers for ever.
    if (next_header <= offset) {
      error(1, 0, "Bad header chain: %s (%d)", file->name, chain_position);
    }
    offset = next_header;
    ++chain_position;
  }
}

int open_nvm_file(const char *path) {
  // Opening a FIFO that has no writer would wait for one for ever; a
  // regular file, the only kind taken, reads the same without blocking.
  int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor == -1) error(1, errno, "%s", path);
  struct stat status;
  if (fstat(descriptor, &status) != 0) error(1, errno, "%s", path);
  // A FIFO, a device or a directory holds no fixed bytes to check and then
  // send: what was checked need not be what is read next.
  if (!S_ISREG(status.st_mode)) error(1, 0, "%s: not a regular file", path);
  return descriptor;
}
