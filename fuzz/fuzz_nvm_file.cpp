// The NVM file checks on arbitrary file contents, read through a real
// descriptor as the tool reads the file given with -N, and over the bytes in
// memory as each device's copy is checked, both compared with a walk of the
// same chain written here: the same verdict, and on refusal the same line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "nvm/nvm.h"

namespace {

int descriptor = -1;
char expected_line[128];

// The chain walked in memory: 0 when the file is accepted, else -1 with the
// line that must refuse it in expected_line.
int walk_in_memory(const uint8_t *data, size_t size) {
  uint64_t offset = 0;
  for (int position = 0;; ++position) {
    const char *fault = nullptr;
    // A position with the top bit set cannot be sought: the walk ends there.
    if (offset >= 0x80000000u) return 0;
    const uint8_t *header = data + offset;
    uint64_t image_length = 0;
    if (size < NVM_HEADER_LENGTH || offset > size - NVM_HEADER_LENGTH) {
      fault = "Can't read header";
    } else if (get_le32(header, NVM_HEADER_VERSION_OFFSET) != NVM_HEADER_VERSION) {
      fault = "Bad header version";
    } else if (checksum32(header, NVM_HEADER_LENGTH, 0) != 0) {
      fault = "Bad header checksum";
    } else {
      image_length = get_le32(header, NVM_IMAGE_LENGTH_OFFSET) & ~3u;
      uint64_t image = offset + NVM_HEADER_LENGTH;
      uint32_t seed = get_le32(header, NVM_IMAGE_CHECKSUM_OFFSET);
      if (image_length > size - image ||
          checksum32(data + image, static_cast<size_t>(image_length), seed) != 0)
        fault = "Bad image checksum";
    }
    if (!fault) {
      uint32_t next = get_le32(header, NVM_NEXT_HEADER_OFFSET);
      if (next == 0) return 0;
      if (next <= offset) fault = "Bad header chain";
      offset = next;
    }
    if (fault) {
      std::snprintf(expected_line, sizeof expected_line, "%s: fuzz.nvm (%d)", fault, position);
      return -1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (descriptor < 0) {
    descriptor = memfd_create("fuzz.nvm", 0);
    if (descriptor < 0) std::abort();
  }
  if (ftruncate(descriptor, 0) != 0) std::abort();
  for (size_t written = 0; written < size;) {
    ssize_t n = pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  nvm_file file = {descriptor, "fuzz.nvm"};
  fault from_file = check_nvm_file(&file);
  const bool refused = from_file.status != 0;
  int expected = walk_in_memory(data, size);
  if (!refused) {
    FUZZ_CHECK(expected == 0);
    // An accepted file starts with a whole header that checks.
    FUZZ_CHECK(size >= NVM_HEADER_LENGTH);
    FUZZ_CHECK(get_le32(data, NVM_HEADER_VERSION_OFFSET) == NVM_HEADER_VERSION);
    FUZZ_CHECK(checksum32(data, NVM_HEADER_LENGTH, 0) == 0);
  } else {
    FUZZ_CHECK(expected == -1);
    FUZZ_CHECK(from_file.status == 1 && from_file.line == expected_line);
  }
  fault from_memory = check_nvm_image("fuzz.nvm", data, size);
  FUZZ_CHECK(from_memory.status == from_file.status);
  FUZZ_CHECK(from_memory.line == from_file.line);
  return 0;
}
