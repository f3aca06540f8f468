// Reading the history file. The tools hold no JSON library, and every line is
// one flat object of texts, integers and nulls, so a small reader for exactly
// that shape does the work: it takes whatever a JSON writer may write for it
// (spaces, escapes, keys in another order) and refuses everything else.
#include "upgrade/history_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upgrade/record.h"
#include "upgrade/state.h"

namespace {

// The keys of an entry, each to be met once.
enum history_key {
  KEY_TIME,
  KEY_PROGRAM,
  KEY_EVENT,
  KEY_REASON,
  KEY_INTERFACE,
  KEY_ADDRESS,
  KEY_BUILD_BEFORE,
  KEY_BUILD_AFTER,
  KEY_BACKUP,
  KEY_SHA256,
  KEY_OUTCOME,
  KEY_COUNT,
  KEY_UNKNOWN = KEY_COUNT,
};

const char *const KEY_NAMES[KEY_COUNT] = {
    "time",         "program",     "event",  "reason", "interface", "address",
    "build_before", "build_after", "backup", "sha256", "outcome",
};

// A value as read: a text, an integer, null, or (for a key this reader does
// not know) some other JSON scalar, kept as nothing.
enum value_kind { VALUE_TEXT, VALUE_INTEGER, VALUE_NULL, VALUE_OTHER };

struct line_reader {
  const char *p;
  const char *end;
};

void skip_blanks(line_reader *r) {
  while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\r')) ++r->p;
}

bool take(line_reader *r, char c) {
  skip_blanks(r);
  if (r->p == r->end || *r->p != c) return false;
  ++r->p;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(line_reader *r, unsigned *value) {
  if (r->end - r->p < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(r->p[i]);
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<unsigned>(digit);
  }
  r->p += 4;
  return true;
}

void append_utf8(unsigned code, std::string *text) {
  if (code < 0x80) {
    *text += static_cast<char>(code);
  } else if (code < 0x800) {
    *text += static_cast<char>(0xC0 | code >> 6);
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *text += static_cast<char>(0xE0 | code >> 12);
    *text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | code >> 18);
    *text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    *text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A JSON text, the reader at its opening quote. Our writers escape every byte
// they would not print as \u00XX, which comes back as that byte; a \u above
// 0xFF comes back as UTF-8. A NUL, escaped or not, is refused: the texts are
// shown and compared as C texts.
bool read_text(line_reader *r, std::string *text) {
  if (!take(r, '"')) return false;
  text->clear();
  while (r->p < r->end) {
    unsigned char c = static_cast<unsigned char>(*r->p++);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') {
      *text += static_cast<char>(c);
      continue;
    }
    if (r->p == r->end) return false;
    char escape = *r->p++;
    static const char plain[] = "\"\\/bfnrt";
    static const char meant[] = "\"\\/\b\f\n\r\t";
    if (const char *at = escape ? std::strchr(plain, escape) : nullptr) {
      *text += meant[at - plain];
      continue;
    }
    unsigned code;
    if (escape != 'u' || !read_hex4(r, &code) || code == 0) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (r->end - r->p < 2 || r->p[0] != '\\' || r->p[1] != 'u') return false;
      r->p += 2;
      if (!read_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10 | (low - 0xDC00));
      append_utf8(code, text);
    } else if (code <= 0xFF) {
      *text += static_cast<char>(code);
    } else {
      append_utf8(code, text);
    }
  }
  return false;
}

bool take_word(line_reader *r, const char *word) {
  size_t length = std::strlen(word);
  if (static_cast<size_t>(r->end - r->p) < length || std::strncmp(r->p, word, length) != 0)
    return false;
  r->p += length;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A value, the reader at its first character. Integers from 0 with at most 15
// digits are VALUE_INTEGER; any other JSON number, true and false are
// VALUE_OTHER; objects and arrays are refused.
bool read_value(line_reader *r, value_kind *kind, std::string *text, int64_t *integer) {
  skip_blanks(r);
  if (r->p == r->end) return false;
  if (*r->p == '"') {
    *kind = VALUE_TEXT;
    return read_text(r, text);
  }
  if (take_word(r, "null")) {
    *kind = VALUE_NULL;
    return true;
  }
  if (take_word(r, "true") || take_word(r, "false")) {
    *kind = VALUE_OTHER;
    return true;
  }
  const char *start = r->p;
  bool negative = *r->p == '-';
  if (negative) ++r->p;
  if (r->p == r->end || !is_digit(*r->p)) return false;
  // No leading zeros, as JSON writes numbers.
  if (*r->p == '0' && r->p + 1 < r->end && is_digit(r->p[1])) return false;
  while (r->p < r->end && is_digit(*r->p)) ++r->p;
  size_t digits = static_cast<size_t>(r->p - start) - (negative ? 1 : 0);
  bool whole = true;
  if (r->p < r->end && *r->p == '.') {
    whole = false;
    ++r->p;
    if (r->p == r->end || !is_digit(*r->p)) return false;
    while (r->p < r->end && is_digit(*r->p)) ++r->p;
  }
  if (r->p < r->end && (*r->p == 'e' || *r->p == 'E')) {
    whole = false;
    ++r->p;
    if (r->p < r->end && (*r->p == '+' || *r->p == '-')) ++r->p;
    if (r->p == r->end || !is_digit(*r->p)) return false;
    while (r->p < r->end && is_digit(*r->p)) ++r->p;
  }
  if (!whole || negative || digits > 15) {
    *kind = VALUE_OTHER;
    return true;
  }
  *kind = VALUE_INTEGER;
  *integer = 0;
  for (const char *d = start; d < r->p; ++d) *integer = *integer * 10 + (*d - '0');
  return true;
}

history_key key_named(const std::string &name) {
  for (int k = 0; k < KEY_COUNT; ++k)
    if (name == KEY_NAMES[k]) return static_cast<history_key>(k);
  return KEY_UNKNOWN;
}

bool is_sha256_text(const std::string &text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// The field of the keys whose value is always a text; null for the others.
std::string *text_field(history_event *entry, history_key key) {
  switch (key) {
    case KEY_TIME:
      return &entry->time;
    case KEY_PROGRAM:
      return &entry->program;
    case KEY_EVENT:
      return &entry->event;
    case KEY_REASON:
      return &entry->reason;
    case KEY_INTERFACE:
      return &entry->interface;
    case KEY_OUTCOME:
      return &entry->outcome;
    default:
      return nullptr;
  }
}

// Stores `key`'s value in `entry`; false when it is not of the key's kind.
bool store(history_event *entry, history_key key, value_kind kind, const std::string &text,
           int64_t integer) {
  switch (key) {
    case KEY_ADDRESS:
      return kind == VALUE_TEXT && parse_hardware_address(text.c_str(), entry->address) == 0;
    case KEY_BUILD_BEFORE:
    case KEY_BUILD_AFTER: {
      bool before = key == KEY_BUILD_BEFORE;
      if (kind != VALUE_INTEGER && kind != VALUE_NULL) return false;
      (before ? entry->has_build_before : entry->has_build_after) = kind == VALUE_INTEGER;
      (before ? entry->build_before : entry->build_after) = kind == VALUE_INTEGER ? integer : 0;
      return true;
    }
    case KEY_BACKUP:
    case KEY_SHA256: {
      bool backup = key == KEY_BACKUP;
      if (kind == VALUE_NULL) {
        (backup ? entry->has_backup : entry->has_sha256) = false;
        return true;
      }
      if (kind != VALUE_TEXT || (!backup && !is_sha256_text(text))) return false;
      (backup ? entry->has_backup : entry->has_sha256) = true;
      *(backup ? &entry->backup : &entry->sha256) = text;
      return true;
    }
    case KEY_UNKNOWN:
      return true;
    default:
      if (kind != VALUE_TEXT) return false;
      *text_field(entry, key) = text;
      return true;
  }
}

}  // namespace

int parse_history_line(const char *line, size_t length, history_event *entry) {
  line_reader r = {line, line + length};
  *entry = {};
  bool seen[KEY_COUNT] = {};
  if (!take(&r, '{')) return -1;
  std::string name, text;
  do {
    int64_t integer = 0;
    value_kind kind;
    if (!read_text(&r, &name) || !take(&r, ':') || !read_value(&r, &kind, &text, &integer))
      return -1;
    history_key key = key_named(name);
    if (key != KEY_UNKNOWN) {
      if (seen[key]) return -1;
      seen[key] = true;
    }
    if (!store(entry, key, kind, text, integer)) return -1;
  } while (take(&r, ','));
  if (!take(&r, '}')) return -1;
  skip_blanks(&r);
  if (r.p != r.end) return -1;
  for (bool was_seen : seen)
    if (!was_seen) return -1;
  return 0;
}

int read_history(const uint8_t *only_address, std::vector<history_event> *entries,
                 std::vector<history_damage> *damaged, char *why, int why_size) {
  entries->clear();
  damaged->clear();
  // Read a line at a time: the history only grows.
  int descriptor = state_open(HISTORY_FILE, why, why_size);
  // No history yet: nothing was ever backed up, upgraded or restored here.
  if (descriptor == -1) return std::strcmp(why, "missing") == 0 ? 0 : -1;
  FILE *file = fdopen(descriptor, "r");
  if (!file) {
    std::snprintf(why, static_cast<size_t>(why_size), "%s", std::strerror(errno));
    close(descriptor);
    return -1;
  }
  char *line = nullptr;
  size_t size = 0;
  ssize_t length;
  errno = 0;
  for (int number = 1; (length = getline(&line, &size, file)) > 0; ++number) {
    size_t text = static_cast<size_t>(length) - (line[length - 1] == '\n' ? 1 : 0);
    history_event entry;
    if (parse_history_line(line, text, &entry) != 0)
      damaged->push_back({number});
    else if (!only_address || std::memcmp(entry.address, only_address, ADDRESS_LENGTH) == 0)
      entries->push_back(std::move(entry));
  }
  int result = 0;
  if (std::ferror(file)) {
    std::snprintf(why, static_cast<size_t>(why_size), "%s", std::strerror(errno));
    result = -1;
  }
  std::free(line);
  std::fclose(file);
  return result;
}

int history_backup_owner(const uint8_t *sha256, const uint8_t *address, uint8_t *owner, char *why,
                         int why_size) {
  std::vector<history_event> entries;
  std::vector<history_damage> damaged;
  if (read_history(nullptr, &entries, &damaged, why, why_size) != 0) return -1;
  char digest[SHA256_TEXT_SIZE];
  sha256_text(sha256, digest);
  bool others = false;
  for (const history_event &entry : entries) {
    if (entry.event != "backup" || !entry.has_sha256 || entry.sha256 != digest) continue;
    // The same bytes saved from this adapter too are its own configuration,
    // whatever else holds them.
    if (std::memcmp(entry.address, address, ADDRESS_LENGTH) == 0) return 0;
    if (!others) std::memcpy(owner, entry.address, ADDRESS_LENGTH);
    others = true;
  }
  return others ? 1 : 0;
}
