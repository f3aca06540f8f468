// The option parser on arbitrary argument vectors.
//
// Input: one control byte, then the words separated by NUL bytes, word 0
// being the program's. Control bit 0 sets option_error_status to 1 (faults
// end the run) rather than 0; bit 1 puts ':' before the option string, which
// changes the result for a missing operand.
//
// Help and version end the process with status 0 by design, so an input
// holding a word that asks for them anywhere is skipped; wherever such a word
// stands it could be reached, through "--" taken as an operand for instance.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/cli.h"
#include "fuzz_support.h"

namespace {

struct parse {
  int argc;
  char **argv;
  const char *const *vector;
  size_t calls;
  size_t call_limit;
  int last;
};

const char *const colon_vector[] = {":ei:N:qv", "-N nvmfile", "Wexor PLC Upgrade Utility", nullptr};

void parse_all(void *argument) {
  parse *p = static_cast<parse *>(argument);
  for (;;) {
    FUZZ_CHECK(p->calls < p->call_limit);
    ++p->calls;
    p->last = parse_option(p->argc, p->argv, p->vector);
    if (p->last == -1) return;
    FUZZ_CHECK(option_index <= p->argc);
  }
}

bool asks_help_or_version(const char *word) {
  return (word[0] == '-' && (word[1] == '!' || word[1] == '?')) ||
         std::strcmp(word, "--help") == 0 || std::strcmp(word, "--version") == 0;
}

// Whether `pointer` lies within one of the words, terminator included.
bool within_words(const char *pointer, const std::vector<char *> &words) {
  for (const char *word : words) {
    if (pointer >= word && pointer <= word + std::strlen(word)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t control = data[0];
  // Each word gets a block of its own, so that a read past its terminator is
  // caught.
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
  bool skipped = false;
  for (const char *word : words) skipped = skipped || asks_help_or_version(word);

  if (!skipped) {
    std::vector<char *> argv(words);
    argv.push_back(nullptr);
    parse p = {};
    p.argc = static_cast<int>(words.size());
    p.argv = argv.data();
    p.vector = control & 2 ? colon_vector : option_vector;
    // One call per letter, word and end is the most a parse can take.
    p.call_limit = size + words.size() + 2;
    option_index = 1;
    option_error_status = control & 1;
    int ended = run_guarded(parse_all, &p);

    FUZZ_CHECK(option_index >= 1 && option_index <= p.argc);
    FUZZ_CHECK(argv[words.size()] == nullptr);
    std::vector<char *> sorted_in(words), sorted_out(argv.begin(), argv.end() - 1);
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_out.begin(), sorted_out.end());
    FUZZ_CHECK(sorted_in == sorted_out);  // a permutation of the words given
    if (p.argc > 0) FUZZ_CHECK(argv[0] == words[0]);
    if (ended)
      FUZZ_CHECK(option_error_status != 0);
    else
      FUZZ_CHECK(option_letter == 0 || (option_letter == '-' && option_operand != nullptr));
    if (option_operand) FUZZ_CHECK(within_words(option_operand, words));
  }

  for (char *word : words) std::free(word);
  program_name = "program";
  return 0;
}
