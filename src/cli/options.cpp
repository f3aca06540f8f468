// The option parser: getopt with argument permutation, plus the help summary
// and version banner that every tool of the package answers the same way.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "nvm/nvm.h"
#include "version.h"

int option_index = 1;
char *option_operand = nullptr;
int option_letter = 0;
int option_error_status = 1;
int scan_index = 1;
char *next_letter = nullptr;

const char *const option_vector[] = {
    "ei:j:N:qv",
    "-N nvmfile",
    "Wexor PLC Upgrade Utility",
    "e\tredirect stderr messages to stdout",
    "j n\tadapters upgraded at once (n)",
    "N f\tNVM file (f)",
    "q\tquiet mode",
    "v\tverbose mode",
    nullptr,
};

static const char BUILD_LABEL[] = "wexor-plc";
static const char ORGANISATION[] = "Wexor Networks Ltd, Bristol UK";

// Moves argv[from] down to argv[to], shifting the words between up one place,
// so that option words gather at the front in the order they were met.
static void move_word_down(char **argv, int from, int to) {
  char *word = argv[from];
  for (int i = from; i > to; --i) argv[i] = argv[i - 1];
  argv[to] = word;
}

const char *base_name(const char *path, const char *separators) {
  const char *name = path;
  for (const char *p = path; *p; ++p) {
    if (std::strchr(separators, *p)) name = p + 1;
  }
  return name;
}

builtin_word builtin_word_of(const char *word, bool clusters) {
  if (std::strcmp(word, "--help") == 0) return HELP_WORD;
  if (std::strcmp(word, "--version") == 0) return VERSION_WORD;
  if (word[0] != '-' || (!clusters && word[1] != '\0' && word[2] != '\0')) return NOT_BUILTIN;
  if (word[1] == '?') return HELP_WORD;
  if (word[1] == '!') return VERSION_WORD;
  return NOT_BUILTIN;
}

// The letter's place in the option string, skipping the ':' markers, so that
// ':' itself is never an option.
static const char *find_letter(const char *options, char letter) {
  if (letter == ':') return nullptr;
  for (const char *p = options; *p; ++p) {
    if (*p == letter) return p;
  }
  return nullptr;
}

static int options_done() {
  option_operand = nullptr;
  option_letter = 0;
  return -1;
}

int parse_option(int argc, char **argv, const char *const vector[]) {
  const char *options = vector[0];
  if (option_index == 0 || option_index == 1) {
    // A process may be started with no argument words at all.
    // The name is taken after a backslash too, as in C:\tools\plc-upgrade.exe.
    if (argc > 0 && argv[0] != nullptr) program_name = base_name(argv[0], "/\\");
    next_letter = nullptr;
    option_index = 1;
    scan_index = 1;
  }
  while (next_letter == nullptr || *next_letter == '\0') {
    next_letter = nullptr;
    if (scan_index >= argc) return options_done();
    char *word = argv[scan_index];
    if (word[0] != '-') {
      ++scan_index;
      continue;
    }
    move_word_down(argv, scan_index, option_index);
    ++option_index;
    switch (builtin_word_of(word, true)) {
      case HELP_WORD:
        print_help(vector);
        end_run(0);
      case VERSION_WORD:
        print_version();
        end_run(0);
      case NOT_BUILTIN:
        break;
    }
    if (word[1] == '-') {
      if (word[2] == '\0') return options_done();
      option_operand = word + 2;
      option_letter = '-';
      return -1;
    }
    next_letter = word + 1;
    ++scan_index;
  }

  // Letters are taken as unsigned bytes: a byte 0xFF must not come back as -1,
  // which would end the options silently.
  const int letter = static_cast<unsigned char>(*next_letter++);
  option_operand = nullptr;
  option_letter = letter;
  const char *place = find_letter(options, static_cast<char>(letter));
  if (place == nullptr) {
    if (option_error_status != 0)
      error(option_error_status, 0, "Option '%c' has no meaning", letter);
    return '?';
  }
  if (place[1] != ':') return letter;
  if (*next_letter != '\0') {
    option_operand = next_letter;
    next_letter = nullptr;
    return letter;
  }
  if (scan_index < argc) {
    option_operand = argv[scan_index];
    ++scan_index;
    move_word_down(argv, scan_index - 1, option_index);
    ++option_index;
    return letter;
  }
  if (option_error_status != 0)
    error(option_error_status, 0, "Option '%c' needs an operand", letter);
  return options[0] == ':' ? ':' : '?';
}

void take_jobs(upgrade_options *options, const char *operand) {
  // Digits only: no sign, blank or base prefix that strtol would let by,
  // and no count of digits that could overflow on the way.
  int32_t jobs = 0;
  const char *p = operand;
  for (; *p >= '0' && *p <= '9' && jobs <= MOST_JOBS; ++p) jobs = jobs * 10 + (*p - '0');
  if (p == operand || *p != '\0' || jobs < 1 || jobs > MOST_JOBS)
    error(1, 0, "Option 'j' needs a number from 1 to %d", MOST_JOBS);
  options->jobs = jobs;
}

// Opens and checks the file given with -N. Every fault ends the run here,
// before any interface is touched.
static void take_nvm_file(plc_context *context, const char *path) {
  if (!check_file_name(path)) error(1, EINVAL, "%s", path);
  // Linux makes no text translation, so read-only is already binary.
  int descriptor = open_nvm_file(path);
  context->nvm_file.descriptor = descriptor;
  context->nvm_file.name = path;
  check_nvm_file(&context->nvm_file);
}

void take_upgrade_options(int argc, char **argv, plc_context *context, upgrade_options *options) {
  option_index = 1;
  int letter;
  while ((letter = parse_option(argc, argv, option_vector)) != -1) {
    switch (letter) {
      case 'N':
        take_nvm_file(context, option_operand);
        break;
      case 'e':
        dup2(STDOUT_FILENO, STDERR_FILENO);
        break;
      case 'i':
        options->interfaces.push_back(option_operand);
        break;
      case 'j':
        take_jobs(options, option_operand);
        break;
      case 'q':
        context->flags |= PLC_QUIET;
        break;
      case 'v':
        context->flags |= PLC_VERBOSE;
        context->channel->flags |= CHANNEL_VERBOSE;
        break;
      default:
        break;
    }
  }
}

void check_upgrade_options(const upgrade_options *options, uint32_t flags) {
  if (options->jobs > 1 && (flags & PLC_VERBOSE))
    error(1, 0, "Option 'v' can't go with 'j' above 1: the frame dumps would interleave");
}

void require_raw_frames() {
  if (check_raw_frames_permitted() != 0)
    error(1, errno, "Needs root or the cap_net_raw capability, to send and capture raw frames");
}

void print_help(const char *const vector[]) {
  std::printf("\n");
  std::printf(" purpose: %s\n\n", vector[2]);
  std::printf(" command: %s [options] %s\n\n", program_name, vector[1]);
  std::printf(" options: [%s%c%c]\n\n", vector[0], '!', '?');
  for (const char *const *row = vector + 3; *row; ++row) std::printf(" %c%s\n", '-', *row);
  std::printf(" %c%c\tversion information\n", '-', '!');
  std::printf(" %c%c\thelp summary\n", '-', '?');
  std::printf("\n");
}

void print_version() {
  std::printf("%s ", program_name);
  std::printf("ivo-utils-%s-dev ", PLC_VERSION);
  std::printf("%s ", BUILD_LABEL);
  std::printf("%s ", ORGANISATION);
  // __DATE__ pads a one-digit day with a blank, which is the banner's form.
  std::printf("%s %s\n", __TIME__, __DATE__);
}
