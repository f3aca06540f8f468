// The NVM file checks: the name before the file is opened, the kind of file
// once it is, then the chain of headers and images, streamed from the
// descriptor at first and walked again over each copy loaded for a device.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "nvm/nvm.h"

// The image is streamed through this block rather than a word per read: the
// memory needed stays fixed however long the image is.
constexpr size_t READ_BLOCK_SIZE = 64 * 1024;

size_t read_fully(int descriptor, uint8_t *buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(descriptor, buffer + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

int write_fully(int descriptor, const void *bytes, size_t count) {
  const uint8_t *data = static_cast<const uint8_t *>(bytes);
  while (count > 0) {
    ssize_t written = write(descriptor, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    data += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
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

// Where the chain is walked: the open file, or the file's bytes in memory.
struct chain_source {
  bool in_memory;
  int descriptor;        // when not in memory
  const uint8_t *bytes;  // when in memory: the whole file, `size` bytes
  size_t size;
  size_t position;  // in `bytes`, where the next read begins
};

enum header_read { HEADER_READ, HEADER_SHORT, HEADER_UNREACHABLE };

static header_read read_header(chain_source *source, off_t position, uint8_t *header) {
  if (!source->in_memory) {
    if (lseek(source->descriptor, position, SEEK_SET) != position) return HEADER_UNREACHABLE;
    return read_fully(source->descriptor, header, NVM_HEADER_LENGTH) == NVM_HEADER_LENGTH
               ? HEADER_READ
               : HEADER_SHORT;
  }
  size_t at = static_cast<size_t>(position);
  if (at > source->size || source->size - at < NVM_HEADER_LENGTH) return HEADER_SHORT;
  std::memcpy(header, source->bytes + at, NVM_HEADER_LENGTH);
  source->position = at + NVM_HEADER_LENGTH;
  return HEADER_READ;
}

// check_image over the bytes right behind the header just read.
static uint32_t image_sum(chain_source *source, uint32_t length, uint32_t seed) {
  if (!source->in_memory) return check_image(source->descriptor, length, seed);
  uint32_t whole = length & ~3u;
  if (source->size - source->position < whole) return 0xFFFFFFFF;
  return checksum32(source->bytes + source->position, whole, seed);
}

// The one walk of the chain, whichever its source: every rule and every line
// of the contents check is here.
static fault walk_chain(chain_source *source, const char *name) {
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
    if (position < 0) return fault_ok();
    header_read got = read_header(source, position, header);
    if (got == HEADER_UNREACHABLE) return fault_ok();
    if (got == HEADER_SHORT) {
      return make_fault(1, errno, "Can't read header: %s (%d)", name, chain_position);
    }
    if (get_le32(header, NVM_HEADER_VERSION_OFFSET) != NVM_HEADER_VERSION) {
      return make_fault(1, errno, "Bad header version: %s (%d)", name, chain_position);
    }
    if (checksum32(header, sizeof header, 0) != 0) {
      return make_fault(1, errno, "Bad header checksum: %s (%d)", name, chain_position);
    }
    uint32_t image_length = get_le32(header, NVM_IMAGE_LENGTH_OFFSET);
    uint32_t image_checksum = get_le32(header, NVM_IMAGE_CHECKSUM_OFFSET);
    if (image_sum(source, image_length, image_checksum) != 0) {
      return make_fault(1, errno, "Bad image checksum: %s (%d)", name, chain_position);
    }
    uint32_t next_header = get_le32(header, NVM_NEXT_HEADER_OFFSET);
    if (next_header == 0) return fault_ok();
    // Offsets must climb: one that stays or goes back would walk the same
    // headers for ever.
    if (next_header <= offset) {
      return make_fault(1, 0, "Bad header chain: %s (%d)", name, chain_position);
    }
    offset = next_header;
    ++chain_position;
  }
}

fault check_nvm_file(const nvm_file *file) {
  chain_source source = {false, file->descriptor, nullptr, 0, 0};
  return walk_chain(&source, file->name);
}

fault check_nvm_image(const char *name, const uint8_t *image, size_t length) {
  chain_source source = {true, -1, image, length, 0};
  return walk_chain(&source, name);
}

fault open_nvm_file(const char *path, int *descriptor) {
  // Opening a FIFO that has no writer would wait for one for ever; a
  // regular file, the only kind taken, reads the same without blocking.
  int opened = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened == -1) return make_fault(1, errno, "%s", path);
  struct stat status;
  fault refused = fault_ok();
  if (fstat(opened, &status) != 0) refused = make_fault(1, errno, "%s", path);
  // A FIFO, a device or a directory holds no fixed bytes to check and then
  // send: what was checked need not be what is read next.
  else if (!S_ISREG(status.st_mode))
    refused = make_fault(1, 0, "%s: not a regular file", path);
  if (refused.status != 0) {
    close(opened);
    return refused;
  }
  *descriptor = opened;
  return fault_ok();
}

// A fresh buffer's pages would each be faulted in by the read, one trap per
// page; asked for together they cost about half as much. Only whole pages
// inside the buffer are asked for. Kernels before 5.14 refuse, and the read
// faults them in as before.
static void prefault(uint8_t *buffer, size_t size) {
#ifdef MADV_POPULATE_WRITE
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)buffer;
  (void)size;
#endif
}

// The whole file into `image`, `size` bytes long.
static fault read_whole_file(const nvm_file *file, uint8_t *image, size_t size) {
  if (lseek(file->descriptor, 0, SEEK_SET) != 0) return make_fault(1, errno, "%s", file->name);
  if (read_fully(file->descriptor, image, size) != size) {
    if (errno != 0) return make_fault(1, errno, "%s", file->name);
    return make_fault(1, 0, "%s: file shrank while being read", file->name);
  }
  // The file may have changed since it was checked (a second download into
  // the same path, a failing disk): the bytes sent are these, so these are
  // the bytes that must pass.
  return check_nvm_image(file->name, image, size);
}

fault load_nvm_file(const nvm_file *file, uint8_t **image, int32_t *length) {
  // A failed seek would otherwise become a length of -1, and a file past
  // 2 GiB cannot be counted in the signed 32-bit length the download takes.
  off_t end = lseek(file->descriptor, 0, SEEK_END);
  if (end < 0) return make_fault(1, errno, "%s", file->name);
  if (end > INT32_MAX) return make_fault(1, EFBIG, "%s", file->name);
  size_t size = static_cast<size_t>(end);
  auto *loaded = static_cast<uint8_t *>(std::malloc(size));
  if (!loaded && size != 0) return memory_fault(size);
  prefault(loaded, size);
  fault failed = read_whole_file(file, loaded, size);
  if (failed.status != 0) {
    std::free(loaded);
    return failed;
  }
  *image = loaded;
  *length = static_cast<int32_t>(end);
  return fault_ok();
}
