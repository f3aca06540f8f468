// The NVM file checks on arbitrary file contents, read through a real
// descriptor as the tool reads the file given with -N.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "nvm/nvm.h"

static int descriptor = -1;

static void check(void *argument) {
  const nvm_file *file = static_cast<const nvm_file *>(argument);
  FUZZ_CHECK(check_nvm_file(file) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (descriptor < 0) {
    descriptor = memfd_create("fuzz.nvm", 0);
    if (descriptor < 0)
      std::abort();
  }
  if (ftruncate(descriptor, 0) != 0)
    std::abort();
  for (size_t written = 0; written < size;) {
    ssize_t n = pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0)
      std::abort();
    written += static_cast<size_t>(n);
  }
  nvm_file file = {descriptor, "fuzz.nvm"};
  if (run_guarded(check, &file) == 0) {
    // An accepted file starts with a whole header that checks.
    FUZZ_CHECK(size >= NVM_HEADER_LENGTH);
    FUZZ_CHECK(get_le32(data, NVM_HEADER_VERSION_OFFSET) == NVM_HEADER_VERSION);
    FUZZ_CHECK(checksum32(data, NVM_HEADER_LENGTH, 0) == 0);
  }
  return 0;
}
