/*
 * Checks the command line from single option letters up to the finished upgrade options. The
 * parser keeps its place and results in globals (option_index, option_letter, option_operand,
 * program_name), so a parse begins by setting option_index to 1, which parse_all does before
 * looping until -1. ArgumentWords supplies an argument vector that the parser may permute and
 * shows its order afterwards. Tests of jobs and interfaces go through upgrade_options_of, which
 * takes the options and then checks them together. Faulty options, help and version end the
 * process, so those cases run in a death test's child.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "expected_output.h"

// An argument vector the parser may reorder; the texts stay put.
class ArgumentWords {
 public:
  // The pointers lead into this object's own strings, so the words must not change afterwards and
  // the object must not be copied: a copy's pointers would still lead to the original's strings.
  // The closing null mirrors argv[argc].
  explicit ArgumentWords(std::vector<std::string> words) : texts_(std::move(words)) {
    for (auto &text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int count() const { return static_cast<int>(texts_.size()); }
  char **vector() { return pointers_.data(); }
  // Reads through the pointers, not texts_, because the parser moves only the pointers.
  std::vector<std::string> order() const {
    std::vector<std::string> result;
    for (int i = 0; i < count(); ++i) result.push_back(pointers_[i]);
    return result;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char *> pointers_;
};

// Every letter up to -1 as "q", or "N=file" for a letter with an operand.
static std::vector<std::string> parse_all(ArgumentWords &words) {
  std::vector<std::string> letters;
  // Tells the parser to start over, dropping whatever an earlier parse left behind.
  option_index = 1;
  int letter;
  while ((letter = parse_option(words.count(), words.vector(), option_vector)) != -1) {
    std::string item(1, static_cast<char>(letter));
    // Relies on the parser setting the operand to null for a letter without one; a stale operand
    // would show up as "q=file".
    if (option_operand) item += std::string("=") + option_operand;
    letters.push_back(item);
    // The longest case yields three letters, so more than 20 means the parser is not advancing.
    if (letters.size() > 20) break;  // a parser that never ends
  }
  return letters;
}

// Options move ahead of the plain words, each keeping its operand, and both groups keep their own
// order. In "a -e b -N f c -i 7" the options fill places 1 to 5, so option_index ends at 6, on
// "a".
TEST(ParseOption, TakesLettersOperandsAndPermutesTheWords) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> letters;
    std::vector<std::string> order;  // the vector after the parse
    // Where the caller goes on reading: the first plain word, or the word count when none is left.
    // A "--" or an unknown long word is already stepped over.
    int option_index;
  } cases[] = {
      {{"p"}, {}, {"p"}, 1},
      {{"p", "-qv"}, {"q", "v"}, {"p", "-qv"}, 2},
      {{"p", "-q", "-v"}, {"q", "v"}, {"p", "-q", "-v"}, 3},
      {{"p", "-Nfile"}, {"N=file"}, {"p", "-Nfile"}, 2},
      {{"p", "-N", "file"}, {"N=file"}, {"p", "-N", "file"}, 3},
      {{"p", "-N", "-q"}, {"N=-q"}, {"p", "-N", "-q"}, 3},
      {{"p", "-qNfile"}, {"q", "N=file"}, {"p", "-qNfile"}, 2},
      {{"p", "-Nq", "file"}, {"N=q"}, {"p", "-Nq", "file"}, 2},
      {{"p", "x", "-q", "y", "-v"}, {"q", "v"}, {"p", "-q", "-v", "x", "y"}, 3},
      {{"p", "x", "-N", "f"}, {"N=f"}, {"p", "-N", "f", "x"}, 3},
      {{"p", "a", "-e", "b", "-N", "f", "c", "-i", "7"},
       {"e", "N=f", "i=7"},
       {"p", "-e", "-N", "f", "-i", "7", "a", "b", "c"},
       6},
      {{"p", "-"}, {}, {"p", "-"}, 2},
      {{"p", "-", "x", "-q"}, {"q"}, {"p", "-", "-q", "x"}, 3},
      // "--" ends the options; what follows is left for the caller.
      {{"p", "x", "--", "-q"}, {}, {"p", "--", "x", "-q"}, 2},
      {{"p", "-q", "--"}, {"q"}, {"p", "-q", "--"}, 3},
      // An unknown long word ends the options without a message.
      {{"p", "--vers"}, {}, {"p", "--vers"}, 2},
      {{"p", "--helpme", "-q"}, {}, {"p", "--helpme", "-q"}, 2},
  };
  for (const auto &c : cases) {
    ArgumentWords words(c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(c.letters, parse_all(words));
    // Holds only after parse_all has run, since parsing is what permutes the words.
    EXPECT_EQ(c.order, words.order());
    EXPECT_EQ(c.option_index, option_index);
  }
}

TEST(ParseOption, LeavesTheEndStateForTheCaller) {
  ArgumentWords done({"p", "-q"});
  parse_all(done);
  // A normal end leaves no letter and no operand, which sets it apart from the unknown long word
  // below; both return -1.
  EXPECT_EQ(0, option_letter);
  EXPECT_EQ(nullptr, option_operand);

  ArgumentWords long_word({"p", "--vers"});
  parse_all(long_word);
  // The dash as letter and the text after "--" as operand let the caller report the word itself.
  EXPECT_EQ('-', option_letter);
  EXPECT_STREQ("vers", option_operand);
}

TEST(ParseOption, StartsAfreshWhenOptionIndexIsReset) {
  // The first parse stops inside a cluster; a second one must not carry on
  // with the old word's letters.
  ArgumentWords first({"p", "-qv"});
  option_index = 1;
  // One call takes only the q, leaving the v of the same word pending.
  ASSERT_EQ('q', parse_option(first.count(), first.vector(), option_vector));
  ArgumentWords second({"p", "-e"});
  // A parser still holding the old word would give "v" before "e".
  EXPECT_EQ(std::vector<std::string>{"e"}, parse_all(second));
}

// Either slash or backslash separates, whichever comes last, so "a\b/c" gives "c". A path ending
// in a separator gives an empty name.
TEST(ParseOption, TakesTheProgramNameAfterTheLastSeparator) {
  const struct {
    const char *word;
    const char *name;
  } cases[] = {
      {"plc-upgrade", "plc-upgrade"},
      {"/usr/bin/plc-upgrade", "plc-upgrade"},
      {"C:\\tools/bin\\plc-upgrade.exe", "plc-upgrade.exe"},
      {"a\\b/c", "c"},
      {"dir/", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    ArgumentWords words({c.word});
    // The vector holds nothing but the program's name, so the parse must set program_name even
    // when there are no options.
    parse_all(words);
    EXPECT_STREQ(c.name, program_name);
  }
}

TEST(ParseOption, ReturnsTheFaultLettersWhenNotEndingTheRun) {
  // A leading colon changes only the result for a missing operand, from '?' to ':'; an unknown
  // letter gives '?' with both tables.
  const char *const colon_table[] = {":a:b", "", "", nullptr};
  const char *const plain_table[] = {"a:b", "", "", nullptr};
  // Zero makes the parser return the fault letter instead of ending the run.
  option_error_status = 0;
  const struct {
    const char *const *table;
    std::vector<std::string> words;
    int result;
  } cases[] = {
      {plain_table, {"p", "-x"}, '?'}, {plain_table, {"p", "-:"}, '?'},  // ':' only marks operands
      {plain_table, {"p", "-a"}, '?'}, {colon_table, {"p", "-a"}, ':'},
      {colon_table, {"p", "-x"}, '?'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ArgumentWords words(c.words);
    // parse_option is called directly here, so the reset that parse_all would do is needed.
    option_index = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, parse_option(words.count(), words.vector(), c.table));
    // With the status at zero a fault is also silent; reporting it is left to the caller.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  // The setting is global: left at zero, later tests that expect a faulty option to exit with 1
  // would fail when run in the same process.
  option_error_status = 1;
}

TEST(ParseOption, GivesAByteAboveTheAsciiRangeAsAPositiveLetter) {
  // 0xFF read as a signed char is -1, which would end the options silently.
  const char *const table[] = {"a\xFF", "", "", nullptr};
  // The letter is the single byte 0xFF, listed in the table as an option without an operand.
  ArgumentWords words({"p", "-\xFF"});
  option_index = 1;
  EXPECT_EQ(0xFF, parse_option(words.count(), words.vector(), table));
}

// Drops the letters, because its callers look only at how the child process ends.
static void parse_words(std::vector<std::string> words) {
  ArgumentWords arguments(std::move(words));
  parse_all(arguments);
}

TEST(ParseOptionDeathTest, EndsTheRunOnAFaultyOption) {
  // '!' and '?' have no meaning after another letter in the same word, as "-q!" shows; they give
  // the version and help only directly after the dash, as the next test has it.
  const struct {
    std::vector<std::string> words;
    const char *line;
  } cases[] = {
      {{"/bin/tool", "-x"}, "^tool: Option 'x' has no meaning\n$"},
      {{"tool", "-q!"}, "^tool: Option '!' has no meaning\n$"},
      {{"tool", "-q?"}, "^tool: Option '\\?' has no meaning\n$"},
      {{"tool", "-:"}, "^tool: Option ':' has no meaning\n$"},
      {{"tool", "-i"}, "^tool: Option 'i' needs an operand\n$"},
      {{"tool", "x", "-qN"}, "^tool: Option 'N' needs an operand\n$"},
      {{"dir/", "-x"}, "^Option 'x' has no meaning\n$"},  // an empty name leaves out the prefix
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EXIT(parse_words(c.words), testing::ExitedWithCode(1), c.line);
  }
}

TEST(ParseOptionDeathTest, AnswersHelpAndVersionWithStatusZero) {
  // The texts themselves are checked below and by running the program.
  for (const char *word : {"-?", "-?x", "--help", "-!", "-!x", "--version"}) {
    SCOPED_TRACE(word);
    // The summary goes to /dev/null in the child, and "^$" requires the error stream to stay
    // empty. The trailing -x would exit with 1 if parsing went on past the help or version word.
    EXPECT_EXIT(
        {
          if (!std::freopen("/dev/null", "w", stdout)) std::abort();
          parse_words({"tool", "-q", word, "-x"});
        },
        testing::ExitedWithCode(0), "^$");
  }
}

TEST(PrintHelp, LaysOutTheSummary) {
  ArgumentWords words({"/sbin/plc-upgrade"});
  // Parsing comes first because it sets program_name, which the summary prints without its
  // directory.
  parse_all(words);
  testing::internal::CaptureStdout();
  print_help(option_vector);
  EXPECT_EQ(HELP_TEXT, testing::internal::GetCapturedStdout());
}

TEST(PrintVersion, NamesThePackageAndTheBuildTime) {
  ArgumentWords words({"plc-upgrade"});
  parse_all(words);
  testing::internal::CaptureStdout();
  print_version();
  // The banner is a pattern, not fixed text, since the build's time and date differ between
  // builds.
  EXPECT_TRUE(full_match(testing::internal::GetCapturedStdout(), VERSION_BANNER));
}

// The run's options from a command line, as the entry takes them, then the
// check of them together.
static upgrade_options upgrade_options_of(std::vector<std::string> words) {
  ArgumentWords arguments(std::move(words));
  // One job and no named interface are the defaults that stand when -j and -i are absent.
  upgrade_options options = {.jobs = 1, .interfaces = {}};
  channel channel = {};
  plc_context context = run_context(&channel, nullptr);
  take_upgrade_options(arguments.count(), arguments.vector(), &context, &options);
  // The check runs after all words are taken, so a clash between -v and -j is found whichever
  // comes first.
  check_upgrade_options(&options, context.flags);
  return options;
}

// Repeated names are kept, not merged, and the word after -i is its operand even when it looks
// like an option.
TEST(TakeUpgradeOptions, GathersEveryInterfaceNamedInItsOrder) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> interfaces;
  } cases[] = {
      {{"plc-upgrade", "-q"}, {}},  // every interface
      {{"plc-upgrade", "-i", "plc1"}, {"plc1"}},
      {{"plc-upgrade", "-i", "plc1", "-q", "-iplc0"}, {"plc1", "plc0"}},
      {{"plc-upgrade", "-qieth0", "-j", "2", "-i", "-v"}, {"eth0", "-v"}},  // an operand, not -v
      {{"plc-upgrade", "-i", "plc0", "-i", "plc0"}, {"plc0", "plc0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(c.interfaces, upgrade_options_of(c.words).interfaces);
  }
}

// Both ends of the range are covered, leading zeros are accepted, and -v is allowed as long as the
// job count is 1.
TEST(TakeJobs, TakesOneTo64AdaptersAtOnce) {
  const struct {
    std::vector<std::string> words;
    int jobs;
  } cases[] = {
      {{"plc-upgrade", "-q"}, 1},  // the default: one after another
      {{"plc-upgrade", "-j", "1"}, 1},
      {{"plc-upgrade", "-j", "16", "-q"}, 16},
      {{"plc-upgrade", "-j64"}, 64},
      {{"plc-upgrade", "-qj", "8"}, 8},
      {{"plc-upgrade", "-j", "007"}, 7},
      {{"plc-upgrade", "-j", "2", "-j", "5"}, 5},  // the last one counts
      {{"plc-upgrade", "-v", "-j", "1"}, 1},       // one at a time: dumps cannot mix
      {{"plc-upgrade", "-j1", "-v"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(c.jobs, upgrade_options_of(c.words).jobs);
  }
}

// The operand must consist of digits alone, so signs, blanks and a hexadecimal prefix are refused.
// "640" must not pass as 64 with a digit left over, and the 20-digit number, too large for 64
// bits, must not wrap into the range.
TEST(TakeJobsDeathTest, RefusesAnythingButANumberFrom1To64) {
  const char number_line[] = "^plc-upgrade: Option 'j' needs a number from 1 to 64\n$";
  const char verbose_line[] =
      "^plc-upgrade: Option 'v' can't go with 'j' above 1: the frame dumps would interleave\n$";
  const struct {
    std::vector<std::string> words;
    const char *line;
  } cases[] = {
      {{"plc-upgrade", "-j"}, "^plc-upgrade: Option 'j' needs an operand\n$"},
      {{"plc-upgrade", "-j", "0"}, number_line},
      {{"plc-upgrade", "-j", "65"}, number_line},
      {{"plc-upgrade", "-j", "640"}, number_line},
      {{"plc-upgrade", "-j", "99999999999999999999"}, number_line},
      {{"plc-upgrade", "-j", "-1"}, number_line},
      {{"plc-upgrade", "-j", "+2"}, number_line},
      {{"plc-upgrade", "-j", " 2"}, number_line},
      {{"plc-upgrade", "-j", "2 "}, number_line},
      {{"plc-upgrade", "-j", ""}, number_line},
      {{"plc-upgrade", "-j", "0x10"}, number_line},
      {{"plc-upgrade", "-j", "four"}, number_line},
      {{"plc-upgrade", "-j", "-v"}, number_line},  // an option word is no number
      {{"plc-upgrade", "-v", "-j", "2"}, verbose_line},
      {{"plc-upgrade", "-j", "2", "-v"}, verbose_line},
      {{"plc-upgrade", "-vj64", "-q"}, verbose_line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // The expected lines are anchored at both ends, so the message must be all that the child
    // writes to its error stream.
    EXPECT_EXIT(upgrade_options_of(c.words), testing::ExitedWithCode(1), c.line);
  }
}
