// plcctl's words and the two forms of its list, without a network.
#include "cli/plcctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// A and B differ only in their last byte, so a mix-up of the two addresses shows in any
// comparison. Both hold six bytes, the count that entry() and history_of() copy out of them.
const std::vector<uint8_t> A = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x0A};
const std::vector<uint8_t> B = {0x00, 0xB0, 0x52, 0x00, 0x01, 0x0B};

// Flattens addresses into one run of bytes with no separator, the form in which the parsed request
// is compared. For example, joined({A, B}) is twelve bytes: those ending in 0A, then those ending
// in 0B.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> addresses) {
  std::vector<uint8_t> all;
  for (const auto &a : addresses) all.insert(all.end(), a.begin(), a.end());
  return all;
}

// One command line and what the parser should make of it. The members after why carry defaults, so
// a row may stop early: {{"list"}, 0, ""} expects PLCCTL_LIST, no interface, no JSON, no address
// and no file. The member order matters because the rows fill it by position.
struct parse_case {
  std::vector<const char *> words;  // after the program name
  int result;
  std::string why;  // for -1
  plcctl_command command = PLCCTL_LIST;
  const char *interface = nullptr;
  bool json = false;
  std::vector<uint8_t> addresses = {};
  const char *file = nullptr;
};

// The rows also fix where a word may stand. -i is taken before or after the command, --json only
// after it, and --help only before it, so "list --help" is an unknown option. After "--" a word
// with a leading dash is plain, which lets "-x.pib" be a file name.
TEST(ParsePlcctlArguments, ReadsEachCommandAndRefusesBadWordsWithOneLine) {
  // The last path component starts with the twelve hex digits of A, so a restore without an
  // ADDRESS is expected to yield A. The row with 00B052/00010A.pib is the counterpart: digits
  // split by a slash yield no address.
  const char *backup_name = "dir/00b05200010a-20261214T101500Z.pib";
  const parse_case cases[] = {
      {{"list"}, 0, ""},
      {{"list", "--json"}, 0, "", PLCCTL_LIST, nullptr, true},
      {{"-i", "eth0", "list"}, 0, "", PLCCTL_LIST, "eth0"},
      {{"-ieth1", "list", "--json"}, 0, "", PLCCTL_LIST, "eth1", true},
      {{"list", "-i", "eth2"}, 0, "", PLCCTL_LIST, "eth2"},
      {{"backup"}, 0, "", PLCCTL_BACKUP},
      {{"backup", "00:B0:52:00:01:0A", "00b05200010b"},
       0,
       "",
       PLCCTL_BACKUP,
       nullptr,
       false,
       joined({A, B})},
      {{"restore", "saved.pib", "00:B0:52:00:01:0B"},
       0,
       "",
       PLCCTL_RESTORE,
       nullptr,
       false,
       B,
       "saved.pib"},
      {{"restore", backup_name}, 0, "", PLCCTL_RESTORE, nullptr, false, A, backup_name},
      {{"--", "restore", "-x.pib", "00B05200010A"},
       0,
       "",
       PLCCTL_RESTORE,
       nullptr,
       false,
       A,
       "-x.pib"},
      {{"history"}, 0, "", PLCCTL_HISTORY},
      {{"history", "--json", "00b05200010a"}, 0, "", PLCCTL_HISTORY, nullptr, true, A},
      {{"history", "00:B0:52:00:01:0B", "--json"}, 0, "", PLCCTL_HISTORY, nullptr, true, B},
      {{"pib-digest", "saved.pib"}, 0, "", PLCCTL_PIB_DIGEST, nullptr, false, {}, "saved.pib"},
      // No address in the name: none taken, the run refuses it after the file.
      {{"restore", "saved.pib"}, 0, "", PLCCTL_RESTORE, nullptr, false, {}, "saved.pib"},
      {{"restore", "00B052/00010A.pib"},
       0,
       "",
       PLCCTL_RESTORE,
       nullptr,
       false,
       {},
       "00B052/00010A.pib"},
      {{"--help"}, 0, "", PLCCTL_HELP},
      {{"-?", "list"}, 0, "", PLCCTL_HELP},
      {{"--version"}, 0, "", PLCCTL_VERSION},
      {{"-!"}, 0, "", PLCCTL_VERSION},
      // Bad input: one line each.
      {{}, -1, "no command: list, backup, restore, history or pib-digest"},
      {{"-i", "eth0"}, -1, "no command: list, backup, restore, history or pib-digest"},
      {{"show"}, -1, "unknown command: show"},
      {{"-x", "list"}, -1, "unknown option: -x"},
      {{"--json", "list"}, -1, "unknown option: --json"},
      {{"backup", "--json"}, -1, "unknown option: --json"},
      {{"list", "--help"}, -1, "unknown option: --help"},
      {{"-?x", "list"}, -1, "unknown option: -?x"},  // whole words only, not clusters
      {{"-!q"}, -1, "unknown option: -!q"},
      {{"list", "-i"}, -1, "-i needs an interface name"},
      {{"-i", "", "list"}, -1, "-i needs an interface name"},
      {{"list", "all"}, -1, "list: unexpected word: all"},
      {{"backup", "00:B0:52:00:01"}, -1, "not an adapter address: 00:B0:52:00:01"},
      {{"backup", "00:B0:52:00:01:0A", "eth0"}, -1, "not an adapter address: eth0"},
      {{"history", "eth0"}, -1, "not an adapter address: eth0"},
      {{"history", "00:B0:52:00:01:0A", "00:B0:52:00:01:0B"},
       -1,
       "history: unexpected word: 00:B0:52:00:01:0B"},
      {{"-i", "eth0", "history"}, -1, "history: -i does not apply"},
      {{"restore"}, -1, "restore: no FILE given"},
      {{"restore", "a.pib", "00:B0:52:00:01:0A", "x"}, -1, "restore: unexpected word: x"},
      {{"restore", "a.pib", "00:B0:52:00:01:0G"}, -1, "not an adapter address: 00:B0:52:00:01:0G"},
      {{"pib-digest"}, -1, "pib-digest: no FILE given"},
      {{"pib-digest", "a.pib", "b.pib"}, -1, "pib-digest: unexpected word: b.pib"},
      {{"-i", "eth0", "pib-digest", "a.pib"}, -1, "pib-digest: -i does not apply"},
  };
  for (const parse_case &c : cases) {
    std::string words;
    for (const char *w : c.words) words += std::string(w) + " ";
    SCOPED_TRACE(words);
    // Laid out as main() gets it: the program name, the words, then a closing null pointer. The
    // pointers lead into the string literals of the rows, so nothing here has to be freed.
    std::vector<char *> argv = {const_cast<char *>("plcctl")};
    for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    plcctl_request request;
    char why[160] = "";
    // The count leaves out the closing null: "list --json" makes an argv of four entries and is
    // passed as 3. ASSERT stops at the first wrong result, since the checks below would then look
    // at the wrong kind of outcome.
    ASSERT_EQ(c.result, parse_plcctl_arguments(static_cast<int>(argv.size()) - 1, argv.data(),
                                               &request, why, sizeof why));
    // A refused command line is judged by its message alone. The request is not looked at, so a
    // row with -1 says nothing about what the parser leaves in it.
    if (c.result != 0) {
      EXPECT_EQ(c.why, why);
      continue;
    }
    EXPECT_EQ(c.command, request.command);
    // A null pointer is turned into "" for the text comparison, which alone would let null and ""
    // pass as equal. The next check tells the two apart, so "no -i given" must stay a null
    // pointer.
    EXPECT_STREQ(c.interface ? c.interface : "", request.interface ? request.interface : "");
    EXPECT_EQ(c.interface == nullptr, request.interface == nullptr);
    EXPECT_EQ(c.json, request.json);
    EXPECT_EQ(c.addresses, request.addresses);
    EXPECT_STREQ(c.file ? c.file : "", request.file ? request.file : "");
  }
}

// The whole help text is compared byte for byte, so a change to a command, an option or even a
// blank line in it has to be made here as well.
TEST(PlcctlMain, AnswersHelpWithEveryCommandAndItsPurpose) {
  std::vector<char *> argv = {const_cast<char *>("plcctl"), const_cast<char *>("--help"), nullptr};
  // Capturing has to start before plcctl_main() prints. GetCapturedStdout() then ends it and hands
  // back what was written, so the exit status is checked in between.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, plcctl_main(2, argv.data()));
  EXPECT_EQ(
      "\n"
      " purpose: Wexor PLC Control Utility\n\n"
      " command: plcctl [options] list [--json] | backup [ADDRESS...] | restore FILE [ADDRESS] | "
      "history [--json] [ADDRESS] | pib-digest FILE\n\n"
      " options: [i:!?]\n\n"
      " -i s\tonly the interface called s (eth0), not every one\n"
      " -!\tversion information\n"
      " -?\thelp summary\n"
      "\n"
      " commands:\n\n"
      " list [--json]\tevery adapter: interface, address, type, build, state, version\n"
      " backup [ADDRESS...]\tsave the PIB of each adapter named, or of every one\n"
      " restore FILE [ADDRESS]\tput a saved PIB back on ADDRESS, or on the adapter FILE is named "
      "after\n"
      " history [--json] [ADDRESS]\tevery backup, upgrade and restore noted here, oldest first, or "
      "ADDRESS's\n"
      " pib-digest FILE\tthe digest that names the variant of a saved PIB, for a build for real "
      "products\n\n"
      " Backups and records of unfinished upgrades live in $PLC_UPGRADE_STATE_DIR, or else in "
      "/var/lib/plc-upgrade.\n"
      " Every command that sends frames waits for no other plc-upgrade or plcctl: one at a time in "
      "a network namespace.\n\n",
      testing::internal::GetCapturedStdout());
}

TEST(JsonString, EscapesWhatWouldBreakTheDocument) {
  const struct {
    const char *text;
    const char *json;
  } cases[] = {
      {"MAC-QCA7420-1.1.0.4234", "\"MAC-QCA7420-1.1.0.4234\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\u0022hi\\u0022\\u005C\""},
      {"\x01\t\n\x1F", "\"\\u0001\\u0009\\u000A\\u001F\""},
      {"\x7F\x80\xC3\xA9\xFF", "\"\\u007F\\u0080\\u00C3\\u00A9\\u00FF\""},
      {"/<>", "\"/<>\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    std::string quoted = json_string(c.text);
    EXPECT_EQ(c.json, quoted);
    // A separate parser confirms that the quoted text is valid JSON, so an expected string that is
    // itself malformed cannot pass.
    EXPECT_TRUE(nlohmann::json::accept(quoted));
  }
}

// Builds one adapter row. The entry starts out zeroed, the address must hold at least six bytes,
// and both texts must fit the entry's arrays with their closing zero, because strcpy checks no
// length.
adapter_entry entry(const char *interface, const std::vector<uint8_t> &address, bool answered,
                    uint8_t type, uint32_t build, const char *version, bool resume = false) {
  adapter_entry e = {};
  std::strcpy(e.interface, interface);
  std::memcpy(e.address, address.data(), 6);
  e.answered = answered;
  e.device_type = type;
  e.build = build;
  std::strcpy(e.version, version);
  e.resume_pending = resume;
  return e;
}

// One row for each way the state can come out: out-of-date, current, no-answer, and resume-pending
// both with and without an answer. The JSON test picks rows by index, so new ones belong at the
// end. A and B must stay defined above, as objects in one source file are initialised in order.
const std::vector<adapter_entry> ENTRIES = {
    entry("eth0", A, true, 3, 4100, "MAC-SIM-4100"),
    entry("enp0s31f6", B, true, 5, 4235, "MAC \"new\"\x1B[31m"),
    entry("eth0", {0x00, 0xB0, 0x52, 0, 1, 0x0C}, false, 0, 0, ""),
    entry("eth0", {0x00, 0xB0, 0x52, 0, 1, 0x0D}, true, 3, 4235, "MAC-SIM-4235", true),
    // A record whose adapter answered on no interface.
    entry("", {0x00, 0xB0, 0x52, 0, 1, 0x0E}, false, 0, 0, "", true),
};

// A pending resume takes precedence over both current and no-answer. Builds are right-aligned, and
// an adapter that did not answer shows "-" instead of its stored 0. An empty version still leaves
// the two spaces of the column gap at the end of the row.
TEST(AdapterTable, OneHeaderAndOneAlignedRowPerAdapter) {
  EXPECT_EQ(
      "INTERFACE  ADDRESS            TYPE     BUILD  STATE           VERSION\n"
      "eth0       00:B0:52:00:01:0A  INT6400   4100  out-of-date     MAC-SIM-4100\n"
      "enp0s31f6  00:B0:52:00:01:0B  AR7420    4235  current         MAC \"new\"\\x1B[31m\n"
      "eth0       00:B0:52:00:01:0C  UNKNOWN      -  no-answer       \n"
      "eth0       00:B0:52:00:01:0D  INT6400   4235  resume-pending  MAC-SIM-4235\n"
      "-          00:B0:52:00:01:0E  UNKNOWN      -  resume-pending  \n",
      adapter_table(ENTRIES));
  // With no rows the header keeps the same spacing, so these columns have minimum widths that do
  // not come from the entries.
  EXPECT_EQ("INTERFACE  ADDRESS            TYPE     BUILD  STATE           VERSION\n",
            adapter_table({}));
}

// Every byte outside printable ASCII, of a version text or an interface
// name, is shown as \xNN, and the columns line up on what is shown.
TEST(AdapterTable, ShowsOnlyPrintableAsciiOfNamesAndVersions) {
  // The second name is five bytes long but is shown as eleven characters, so the column is eleven
  // wide and the first name, shown as nine, gets four spaces after it. The version is written with
  // octal \233 because a hex escape would swallow the digits 31 that follow it.
  EXPECT_EQ(
      "INTERFACE    ADDRESS            TYPE     BUILD  STATE           VERSION\n"
      "e\\x1B[2Jx    00:B0:52:00:01:0A  INT6400   4100  out-of-date     "
      "\\x9B31mMAC\\x85-\\xC3\\xA9\\xFF\n"
      "eth\\xC3\\xA9  00:B0:52:00:01:0B  INT6400   4100  out-of-date     V\\xC3(\n",
      adapter_table({entry("e\x1B[2Jx", A, true, 3, 4100, "\23331mMAC\205-\xC3\xA9\xFF"),
                     entry("eth\xC3\xA9", B, true, 3, 4100, "V\xC3(")}));
}

// The output is read back with a JSON parser, so spacing and escapes do not matter here, only
// values and their types: a build sent as the text "4100" would not equal the number 4100.
TEST(AdapterJson, IsOneDocumentWithTheNamedFieldsAndTypes) {
  nlohmann::json document = nlohmann::json::parse(adapter_json(ENTRIES));
  ASSERT_EQ(5u, document["devices"].size());
  const nlohmann::json &first = document["devices"][0];
  EXPECT_EQ("eth0", first["interface"]);
  EXPECT_EQ("00:B0:52:00:01:0A", first["address"]);
  EXPECT_EQ("INT6400", first["type"]);
  EXPECT_EQ(4100, first["build"]);
  EXPECT_EQ(false, first["current"]);
  EXPECT_EQ("out-of-date", first["state"]);
  EXPECT_EQ("MAC-SIM-4100", first["version"]);
  EXPECT_EQ(true, document["devices"][1]["current"]);
  // Parsing brings back the raw escape byte. JSON carries the version unchanged, while the table
  // shows the same byte as \x1B.
  EXPECT_EQ("MAC \"new\"\x1B[31m", document["devices"][1]["version"]);
  EXPECT_EQ("no-answer", document["devices"][2]["state"]);
  EXPECT_EQ(false, document["devices"][2]["current"]);
  // Even a silent adapter has a number here, where the table prints "-", so a reader of the JSON
  // meets one type for build.
  EXPECT_TRUE(document["devices"][2]["build"].is_number_unsigned());
  // An unfinished upgrade is the state; current still tells the build.
  EXPECT_EQ("resume-pending", document["devices"][3]["state"]);
  EXPECT_EQ(true, document["devices"][3]["current"]);
  // Silent, but its record is what a run would act on.
  const nlohmann::json &silent = document["devices"][4];
  // An absent interface is an empty string in JSON; the "-" belongs to the table only.
  EXPECT_EQ("", silent["interface"]);
  EXPECT_EQ("resume-pending", silent["state"]);
  EXPECT_EQ(false, silent["current"]);
  EXPECT_EQ(0, silent["build"]);
  EXPECT_EQ(nlohmann::json::parse("{\"devices\": []}"), nlohmann::json::parse(adapter_json({})));
}

// Builds one history entry. A negative build means none was noted, and a null backup means neither
// a path nor a digest. With before 4100 and after -1, has_build_before is true, has_build_after is
// false and build_after is 0, so output that ignored the flags would show a 0.
history_event history_of(const std::vector<uint8_t> &address, const char *event, const char *reason,
                         const char *interface, int64_t before, int64_t after, const char *backup,
                         const char *outcome) {
  history_event e = {};
  e.time = "2026-12-15T04:05:06Z";
  e.program = "plc-upgrade";
  e.event = event;
  e.reason = reason;
  e.interface = interface;
  std::memcpy(e.address, address.data(), 6);
  e.has_build_before = before >= 0;
  e.build_before = before >= 0 ? before : 0;
  e.has_build_after = after >= 0;
  e.build_after = after >= 0 ? after : 0;
  e.has_backup = backup != nullptr;
  e.backup = backup ? backup : "";
  e.has_sha256 = backup != nullptr;
  e.sha256 = backup ? std::string(64, 'a') : "";
  e.outcome = outcome;
  return e;
}

// Together the rows cover a build before only, both builds, and neither, as well as an entry
// without a backup. The JSON test refers to the second, third and fourth by index, so their order
// matters.
const std::vector<history_event> HISTORY = {
    history_of(A, "backup", "before-upgrade", "eth0", 4100, -1, "/var/lib/plc-upgrade/A-1.pib",
               "saved"),
    history_of(A, "upgrade", "", "eth0", 4100, 4235, "/var/lib/plc-upgrade/A-1.pib", "upgraded"),
    // What the file holds is shown, never obeyed: an escape in a name, a
    // line break in a path.
    history_of(B, "restore", "", "enp\x1B[31m", -1, -1, "/tmp/a\nb.pib", "failed"),
    history_of(B, "backup", "plcctl-backup", "eth1", 4235, -1, nullptr, "saved"),
};

// The build cell reads "4100 -> 4235" with both builds, "4100 -> -" with only the first and "-"
// with neither. A reason is joined to its event by a slash, and an empty one adds no slash. The
// line feed in the path is shown as \x0A, which keeps each entry on one row.
TEST(HistoryTable, OneHeaderAndOneAlignedRowPerEntryTextsEscaped) {
  EXPECT_EQ(
      "TIME                  INTERFACE    ADDRESS            BUILD         EVENT                  "
      "OUTCOME   BACKUP\n"
      "2026-12-15T04:05:06Z  eth0         00:B0:52:00:01:0A  4100 -> -     backup/before-upgrade  "
      "saved     /var/lib/plc-upgrade/A-1.pib\n"
      "2026-12-15T04:05:06Z  eth0         00:B0:52:00:01:0A  4100 -> 4235  upgrade                "
      "upgraded  /var/lib/plc-upgrade/A-1.pib\n"
      "2026-12-15T04:05:06Z  enp\\x1B[31m  00:B0:52:00:01:0B  -             restore                "
      "failed    /tmp/a\\x0Ab.pib\n"
      "2026-12-15T04:05:06Z  eth1         00:B0:52:00:01:0B  4235 -> -     backup/plcctl-backup   "
      "saved     -\n",
      history_table(HISTORY));
  // Here the columns shrink to their headings when there are no rows, unlike those of
  // adapter_table().
  EXPECT_EQ("TIME  INTERFACE  ADDRESS  BUILD  EVENT  OUTCOME  BACKUP\n", history_table({}));
}

TEST(HistoryJson, IsAnArrayOfObjectsWithTheFileKeysInOrder) {
  std::string text = history_json(HISTORY);
  // ordered_json keeps keys in the order of the text. The plain json type sorts them, which would
  // hide a change of order.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(document.is_array());
  ASSERT_EQ(4u, document.size());
  const std::vector<std::string> keys = {"time",      "program", "event",        "reason",
                                         "interface", "address", "build_before", "build_after",
                                         "backup",    "sha256",  "outcome"};
  // Each object must carry the full list of keys, including the entries without builds or a
  // backup: an absent value is written as null, and its key is not dropped.
  for (const auto &object : document) {
    std::vector<std::string> names;
    for (const auto &item : object.items()) names.push_back(item.key());
    EXPECT_EQ(keys, names);
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(
                "{\"time\": \"2026-12-15T04:05:06Z\", \"program\": \"plc-upgrade\", \"event\": "
                "\"upgrade\", \"reason\": \"\", \"interface\": \"eth0\", \"address\": "
                "\"00:B0:52:00:01:0A\", \"build_before\": 4100, \"build_after\": 4235, \"backup\": "
                "\"/var/lib/plc-upgrade/A-1.pib\", \"sha256\": \"" +
                std::string(64, 'a') + "\", \"outcome\": \"upgraded\"}"),
            document[1]);
  EXPECT_EQ("enp\x1B[31m", document[2]["interface"]);
  EXPECT_EQ("/tmp/a\nb.pib", document[2]["backup"]);
  // history_of() stored 0 in this build with its flag off, so null shows that the flag decides and
  // not the number.
  EXPECT_TRUE(document[2]["build_before"].is_null());
  EXPECT_TRUE(document[3]["backup"].is_null());
  EXPECT_TRUE(document[3]["sha256"].is_null());
  // Compared as text, so the closing line feed is part of what is expected for an empty history.
  EXPECT_EQ("[]\n", history_json({}));
}

}  // namespace
