// What plc-upgrade's command line shows a user, as the parser's tests and
// the runs of the built program both expect it.
#pragma once

#include <regex.h>

#include <string>

// The help summary, as -? and --help write it on the output stream.
inline const char HELP_TEXT[] =
    "\n"
    " purpose: Wexor PLC Upgrade Utility\n\n"
    " command: plc-upgrade [options] -N nvmfile\n\n"
    " options: [ei:j:N:qv!?]\n\n"
    " -e\tredirect stderr messages to stdout\n"
    " -j n\tadapters upgraded at once (n)\n"
    " -N f\tNVM file (f)\n"
    " -q\tquiet mode\n"
    " -v\tverbose mode\n"
    " -!\tversion information\n"
    " -?\thelp summary\n"
    "\n";

// The version banner, as -! and --version write it: the project's version
// (PLC_VERSION_PATTERN, given by the build) and the build's time and date.
inline const std::string VERSION_BANNER =
    "plc-upgrade ivo-utils-" PLC_VERSION_PATTERN
    "-dev wexor-plc Wexor Networks Ltd, Bristol UK "
    "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}\n";

// The whole of `text` matches the extended regular expression `pattern`.
inline bool full_match(const std::string &text, const std::string &pattern) {
  regex_t expression;
  if (regcomp(&expression, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    return false;
  }
  bool matched = regexec(&expression, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&expression);
  return matched;
}
