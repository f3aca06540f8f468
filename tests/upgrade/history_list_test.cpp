// The history file's reader: the lines the tools write come back whole, a
// damaged line is named and passed over, and the file is read only as the
// state folder's other files are.
#include "upgrade/history_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "upgrade/state.h"

namespace {

// A line as the tools write it: every key, in the agreed order.
std::string line_of(const std::string &address = "00:B0:52:00:01:01",
                    const std::string &event = "backup") {
  // The cases below edit this line by searching for its text, so 4100, eth0 and the address are
  // landmarks too: a field added ahead of them must not hold the same text, as `changed` alters
  // the first match.
  return "{\"time\": \"2026-12-15T04:05:06Z\", \"program\": \"plc-upgrade\", \"event\": \"" +
         event + "\", \"reason\": \"before-upgrade\", \"interface\": \"eth0\", \"address\": \"" +
         address +
         "\", \"build_before\": 4100, \"build_after\": null, \"backup\": "
         "\"/var/lib/plc-upgrade/00B052000101-20261215T040506Z.pib\", \"sha256\": "
         "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\", \"outcome\": "
         "\"saved\"}";
}

// `line` with the first `from` replaced by `to`.
std::string changed(std::string line, const std::string &from, const std::string &to) {
  size_t at = line.find(from);
  // EXPECT, since ASSERT cannot stand in a function that returns a value. A `from` that is missing
  // fails the test, and the line goes back unaltered instead of `replace` throwing on npos.
  EXPECT_NE(std::string::npos, at) << from;
  return at == std::string::npos ? line : line.replace(at, from.size(), to);
}

int parse(const std::string &line, history_event *entry) {
  return parse_history_line(line.data(), line.size(), entry);
}

TEST(ParseHistoryLine, ReadsEveryFieldOfAWrittenLine) {
  history_event entry;
  ASSERT_EQ(0, parse(line_of(), &entry));
  EXPECT_EQ("2026-12-15T04:05:06Z", entry.time);
  EXPECT_EQ("plc-upgrade", entry.program);
  EXPECT_EQ("backup", entry.event);
  EXPECT_EQ("before-upgrade", entry.reason);
  EXPECT_EQ("eth0", entry.interface);
  EXPECT_EQ(std::vector<uint8_t>({0x00, 0xB0, 0x52, 0x00, 0x01, 0x01}),
            std::vector<uint8_t>(entry.address, entry.address + ADDRESS_LENGTH));
  EXPECT_TRUE(entry.has_build_before);
  EXPECT_EQ(4100, entry.build_before);
  EXPECT_FALSE(entry.has_build_after);
  EXPECT_TRUE(entry.has_backup);
  EXPECT_EQ("/var/lib/plc-upgrade/00B052000101-20261215T040506Z.pib", entry.backup);
  EXPECT_TRUE(entry.has_sha256);
  EXPECT_EQ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", entry.sha256);
  EXPECT_EQ("saved", entry.outcome);
}

TEST(ParseHistoryLine, TakesWhatAJsonWriterMayWrite) {
  const struct {
    const char *what;
    std::string line;
    std::string interface;
  } cases[] = {
      // Our writers escape every byte they would not print as \u00XX.
      {"escaped bytes", changed(line_of(), "\"eth0\"", "\"e\\u001Bt\\u00E9\\\"\\\\\""),
       "e\x1Bt\xE9\"\\"},
      {"escapes of other writers",
       changed(line_of(), "\"eth0\"", "\"\\t\\/\\u00e9\\u20AC\\ud83d\\ude00\""),
       "\t/\xE9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"no spaces",
       "{\"time\":\"t\",\"program\":\"plcctl\",\"event\":\"restore\",\"reason\":\"\","
       "\"interface\":\"eth0\",\"address\":\"00b052000101\",\"build_before\":null,"
       "\"build_after\":null,\"backup\":null,\"sha256\":null,\"outcome\":\"failed\"}",
       "eth0"},
      {"keys in another order, a key more",
       changed(changed(line_of(), "{\"time\": \"2026-12-15T04:05:06Z\", ",
                       "{\"later\": 1.5e3, \"flag\": true, "),
               "\"outcome\": \"saved\"}", "\"outcome\": \"saved\", \"time\": \"t\"}"),
       "eth0"},
      {"a carriage return before the newline", line_of() + "\r", "eth0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    history_event entry;
    ASSERT_EQ(0, parse(c.line, &entry)) << c.line;
    EXPECT_EQ(c.interface, entry.interface);
  }
}

// A case built with `changed` departs from an accepted line in one place, which is then the cause
// of the refusal. Renaming `outcome` to `result` tests the missing key alone, since unknown keys
// are accepted above unless they hold an object. The short digest swaps 20 digits for 4, leaving
// 48 of 64.
TEST(ParseHistoryLine, RefusesALineThatIsNotAnEntry) {
  const std::string whole = line_of();
  const struct {
    const char *what;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"not an object", "[]"},
      {"a key missing", changed(whole, "\"outcome\": \"saved\"", "\"result\": \"saved\"")},
      {"a key twice",
       changed(whole, "\"outcome\": \"saved\"", "\"outcome\": \"saved\", \"event\": \"x\"")},
      {"a build as text", changed(whole, "4100", "\"4100\"")},
      {"a negative build", changed(whole, "4100", "-4100")},
      {"a fractional build", changed(whole, "4100", "4100.5")},
      {"a build with a leading zero", changed(whole, "4100", "04100")},
      {"a time that is null", changed(whole, "\"2026-12-15T04:05:06Z\"", "null")},
      {"not an address", changed(whole, "00:B0:52:00:01:01", "00:B0:52:00:01")},
      {"a digest in capitals", changed(whole, "0123456789abcdef0123", "0123456789ABCDEF0123")},
      {"a short digest", changed(whole, "0123456789abcdef0123", "0123")},
      {"an escaped NUL", changed(whole, "eth0", "eth\\u0000")},
      {"a raw control byte", changed(whole, "eth0", "eth\n")},
      {"a lone surrogate", changed(whole, "eth0", "\\udc00")},
      {"an unknown escape", changed(whole, "eth0", "\\x41")},
      {"a nested value", changed(whole, "\"outcome\"", "\"more\": {\"a\": 1}, \"outcome\"")},
      {"two objects", whole + whole},
      {"a trailing comma", changed(whole, "\"saved\"}", "\"saved\",}")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    history_event entry;
    EXPECT_EQ(-1, parse(c.line, &entry)) << c.line;
  }
}

// A write cut short leaves a line's first bytes: no prefix is an entry.
TEST(ParseHistoryLine, RefusesTheLineCutAtEveryLength) {
  const std::string whole = line_of();
  // Ends one byte short, since the whole line is an entry; the last prefix lacks just the closing
  // brace. The bytes after `length` are still in memory, so a parser that read past its length
  // would find the rest and could accept the line.
  for (size_t length = 0; length < whole.size(); ++length) {
    history_event entry;
    EXPECT_EQ(-1, parse_history_line(whole.data(), length, &entry)) << length;
  }
}

// Points the state folder at a temporary directory, where `write` and `read` work on the history
// file. `why` is a member so that a test can print or compare the reason left by its last `read`.
class ReadHistory : public testing::Test {
 protected:
  void SetUp() override {
    char why[128] = "";
    ASSERT_EQ(0, use_state_dir(base.path().c_str(), false, why, sizeof why)) << why;
  }
  void write(const std::string &text) {
    // Opening for output truncates, so a second `write` replaces the earlier history. The stream
    // is a temporary, closed at the end of the statement, so the text is in the file before a
    // `read` follows.
    std::ofstream(base.path() + "/" + HISTORY_FILE, std::ios::binary) << text;
  }
  // A null `only` asks for the whole history, an address for one adapter's entries.
  // `damaged_lines` is emptied here so that a test can pass the same vector again; emptying
  // `entries` is left to read_history.
  int read(const uint8_t *only, std::vector<history_event> *entries,
           std::vector<int> *damaged_lines) {
    std::vector<history_damage> damaged;
    why[0] = '\0';
    int result = read_history(only, entries, &damaged, why, sizeof why);
    damaged_lines->clear();
    for (const history_damage &d : damaged) damaged_lines->push_back(d.line);
    return result;
  }

  scoped_temp_dir base{"history_test"};
  char why[128];
};

TEST_F(ReadHistory, NoFileIsAnEmptyHistory) {
  // One event is in the vector beforehand, so finding it empty shows that read_history cleared it
  // and did not merely add nothing.
  std::vector<history_event> entries = {history_event{}};
  std::vector<int> damaged = {1};
  EXPECT_EQ(0, read(nullptr, &entries, &damaged));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(damaged.empty());
}

TEST_F(ReadHistory, NamesEachDamagedLineAndKeepsTheRestInOrder) {
  // Line 3 is garbage, line 5 empty, and the last was cut short by a power
  // cut in the middle of its write.
  const std::string second = line_of("00:B0:52:00:01:02", "upgrade");
  write(line_of() + "\n" + second + "\n" + "not json\n" + line_of("00:B0:52:00:01:01", "restore") +
        "\n\n" + line_of().substr(0, 40));
  std::vector<history_event> entries;
  std::vector<int> damaged;
  ASSERT_EQ(0, read(nullptr, &entries, &damaged)) << why;
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("backup", entries[0].event);
  EXPECT_EQ("upgrade", entries[1].event);
  EXPECT_EQ("restore", entries[2].event);
  EXPECT_EQ(std::vector<int>({3, 5, 6}), damaged);

  // Narrowed to one adapter, the damaged lines are still named: which
  // adapter they were about cannot be told.
  const uint8_t first[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x01};
  // The second line's address ends in 02, so the upgrade drops out. `entries` still held three
  // events from the call before, and a size of 2 shows that they were replaced, not added to.
  ASSERT_EQ(0, read(first, &entries, &damaged)) << why;
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("backup", entries[0].event);
  EXPECT_EQ("restore", entries[1].event);
  EXPECT_EQ(std::vector<int>({3, 5, 6}), damaged);

  // A last line whose newline alone is missing is whole.
  write(line_of() + "\n" + second);
  ASSERT_EQ(0, read(nullptr, &entries, &damaged)) << why;
  EXPECT_EQ(2u, entries.size());
  EXPECT_TRUE(damaged.empty());
}

// The link's target holds a valid line, so what is refused is the link itself and not the content.
// Unlike a missing file, which counts as an empty history, this must fail with a reason.
TEST_F(ReadHistory, RefusesAFileItWouldNotWrite) {
  std::string target = base.path() + "/elsewhere.jsonl";
  std::ofstream(target) << line_of() << "\n";
  ASSERT_EQ(0, symlink(target.c_str(), (base.path() + "/" + HISTORY_FILE).c_str()));
  std::vector<history_event> entries;
  std::vector<int> damaged;
  EXPECT_EQ(-1, read(nullptr, &entries, &damaged));
  EXPECT_STREQ("not a regular file", why);
  EXPECT_TRUE(entries.empty());
}

}  // namespace
