// plcctl's argument parser on arbitrary argument vectors.
//
// Input: one control byte, then the words separated by NUL bytes, word 0
// being the program's. The control byte gives the size of the buffer for the
// reason (1 to 256 bytes), so that every length of refusal meets a buffer too
// small for it.
//
// The parser reads words and writes only the request and the reason: it
// touches no file and no interface and never ends the run, so no guard is
// needed around it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/plcctl.h"
#include "fuzz_support.h"

namespace {

// Whether `pointer` is the start of one of the words or lies within one.
bool within_words(const char *pointer, const std::vector<char *> &words) {
  for (const char *word : words) {
    if (pointer >= word && pointer <= word + std::strlen(word)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int why_size = data[0] + 1;
  // Each word and the reason get blocks of their own, so that a read or
  // write past their ends is caught.
  std::vector<char *> words;
  size_t start = 1;
  for (size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      size_t length = i - start;
      char *word = static_cast<char *>(std::malloc(length + 1));
      std::memcpy(word, data + start, length);
      word[length] = '\0';
      words.push_back(word);
      start = i + 1;
    }
  }
  std::vector<char *> argv(words);
  argv.push_back(nullptr);
  char *why = static_cast<char *>(std::malloc(static_cast<size_t>(why_size)));
  std::memset(why, 0x7F, static_cast<size_t>(why_size));

  plcctl_request request;
  int result =
      parse_plcctl_arguments(static_cast<int>(words.size()), argv.data(), &request, why, why_size);
  FUZZ_CHECK(result == 0 || result == -1);
  // The words are read, never moved.
  FUZZ_CHECK(std::equal(words.begin(), words.end(), argv.begin()));
  if (result == -1) {
    // A refusal is one terminated reason that fits its buffer.
    FUZZ_CHECK(std::memchr(why, '\0', static_cast<size_t>(why_size)) != nullptr);
    FUZZ_CHECK(why_size == 1 || why[0] != '\0');
  } else {
    if (request.interface) {
      FUZZ_CHECK(within_words(request.interface, words));
      FUZZ_CHECK(*request.interface != '\0');
    }
    FUZZ_CHECK(request.addresses.size() % ADDRESS_LENGTH == 0);
    switch (request.command) {
      case PLCCTL_LIST:
        FUZZ_CHECK(request.addresses.empty() && request.file == nullptr);
        break;
      case PLCCTL_BACKUP:
        FUZZ_CHECK(!request.json && request.file == nullptr);
        break;
      case PLCCTL_RESTORE:
        // One target: named, or read from the file's own name; none when the
        // name gives none, which the run refuses after reading the file.
        FUZZ_CHECK(!request.json && request.file != nullptr);
        FUZZ_CHECK(within_words(request.file, words));
        FUZZ_CHECK(request.addresses.size() <= ADDRESS_LENGTH);
        break;
      case PLCCTL_HISTORY:
        // The file alone, for every adapter or one; no link.
        FUZZ_CHECK(request.file == nullptr && request.interface == nullptr);
        FUZZ_CHECK(request.addresses.size() <= ADDRESS_LENGTH);
        break;
      case PLCCTL_PIB_DIGEST:
        FUZZ_CHECK(!request.json && request.interface == nullptr);
        FUZZ_CHECK(request.file != nullptr && within_words(request.file, words));
        FUZZ_CHECK(request.addresses.empty());
        break;
      case PLCCTL_HELP:
      case PLCCTL_VERSION:
        FUZZ_CHECK(request.addresses.empty() && request.file == nullptr);
        break;
      default:
        FUZZ_CHECK(!"a command outside the enumeration");
    }
  }

  std::free(why);
  for (char *word : words) std::free(word);
  return 0;
}
