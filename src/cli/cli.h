// The command-line front end: the option parser with its built-in help and
// version, and the entry of the program. The parser sets the console's
// program_name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "upgrade/sweep.h"

// The parser's process-wide state; a call that finds option_index at 0 or 1
// starts a fresh parse.
extern int option_index;
extern char *option_operand;
extern int option_letter;
extern int option_error_status;
extern int scan_index;
extern char *next_letter;

// The tool's option table: option string, operand synopsis, purpose, then one
// row per described option; null-terminated.
extern const char *const option_vector[];

// Returns the next option letter, or -1 when the options are done (words run
// out, "--", or an unknown long word). Reorders argv's entries in place so that
// option words come first. Prints help or version and exits 0 for -?, --help,
// -!, --version. An unknown letter or missing operand ends the run through
// error(option_error_status, ...) when that is not 0, else yields '?' (or ':').
int parse_option(int argc, char **argv, const char *const vector[]);

// What plc-upgrade's options ask for beyond its context's flags.
struct upgrade_options {
  int32_t jobs;                         // adapters worked on at once: 1, the default, to MOST_JOBS
  std::vector<std::string> interfaces;  // -i's names, in order; none: every interface
};

// Takes plc-upgrade's options from the command line, in their order, into
// `context` and `options`: -N opens and checks the NVM file as soon as it is
// met (a later -N replaces an earlier one), -e points the error stream at the
// output stream from there on, -i adds an interface, -j sets the jobs, -q and
// -v set their flags. Every fault ends the run with its line. Leaves
// option_index at the first word that is no option; checks nothing that
// needs all the options together.
void take_upgrade_options(int argc, char **argv, plc_context *context, upgrade_options *options);

// Takes -j's operand: a number from 1 to MOST_JOBS in decimal digits alone.
// Anything else (0, above 64, a sign, a blank, an empty word) ends the run
// with "Option 'j' needs a number from 1 to 64", before any interface is
// touched.
void take_jobs(upgrade_options *options, const char *operand);

// Checks the options together once all are read (`flags`: the context's):
// -v with more than one job ends the run, since the frame dumps of several
// adapters would interleave.
void check_upgrade_options(const upgrade_options *options, uint32_t flags);

// Ends the run, status 1, with "Needs root or the cap_net_raw capability"
// and the error's text when this process may not send and capture raw
// frames (check_raw_frames_permitted): before the run lock and the state
// directory, whose own faults would hide the reason.
void require_raw_frames();

void print_help(const char *const vector[]);
void print_version();

// The words every program of the package answers the same way.
enum builtin_word { NOT_BUILTIN, HELP_WORD, VERSION_WORD };

// What `word` asks for: HELP_WORD for -? or --help, VERSION_WORD for -! or
// --version, NOT_BUILTIN for anything else. With `clusters` set, a cluster of
// letters that starts with ? or ! (-?x, -!q) asks too, as in plc-upgrade's
// options; plcctl takes whole words only.
builtin_word builtin_word_of(const char *word, bool clusters);

// The part of `path` after the last of the `separators` bytes; all of it when
// none is there. Points into `path`.
const char *base_name(const char *path, const char *separators);

// The entry's whole run, from the argument vector to the exit status; main
// only calls this.
int plc_upgrade_main(int argc, char **argv);
