/*
 * Keeps a message's header fields as an ordered table with one entry per name, each holding every
 * value given for that name in arrival order. Names are compared without regard to ASCII case and
 * with '_' treated as '-', so find, erase and each getter agree on which entry a name means. add
 * and both set overloads check the name against the token characters and the value against control
 * bytes before changing anything, throwing std::invalid_argument with the bad byte escaped, while
 * add_unchecked skips both checks. get_opt joins several values with commas, and includes_word
 * searches the values for a whole word.
 */
#include <algorithm>

#include "platform/ascii.hpp"
#include "platform/http/headers.hpp"

namespace HTTP {

namespace {

// With case and '_' both folded, "X_Forwarded_For" and "x-forwarded-for" name the same entry.
constexpr char fold(char c) noexcept {
  const char lowered = ASCII::lower(c);
  return lowered == '_' ? '-' : lowered;
}

constexpr bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 9110 section 5.6.2: tchar.
constexpr bool is_tchar(char c) noexcept {
  if (is_alnum(c)) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_value_byte(unsigned char c) noexcept {
  // Every C0 control byte except horizontal tab (0x09) is refused, and so is DEL; bytes 0x80 and
  // above pass.
  return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
}

// A byte as it would be written in source code, so a bad header is readable in a log line.
std::string escape_char(unsigned char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    case '\'':
      return "\\'";
    default:
      break;
  }
  if (c < 0x20 || c >= 0x7F) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\\u{";
    if (c >= 0x10) {
      out += digits[c >> 4];
    }
    out += digits[c & 0xF];
    out += '}';
    return out;
  }
  return std::string(1, static_cast<char>(c));
}

}  // namespace

bool Headers::names_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes that are already equal skip the fold, so only mismatching pairs pay for lowering.
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

void Headers::validate_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_forbidden_value_byte(byte)) {
      throw std::invalid_argument("Header content contains invalid character '" +
                                  escape_char(byte) + "'");
    }
  }
}

void Headers::validate_name(std::string_view name) {
  if (name.empty()) {
    throw std::invalid_argument("Header name is empty");
  }
  for (char c : name) {
    if (!is_tchar(c)) {
      throw std::invalid_argument("Header name contains invalid character '" +
                                  escape_char(static_cast<unsigned char>(c)) + "'");
    }
  }
}

Headers::Entry* Headers::find(std::string_view name) {
  for (auto& entry : entries_) {
    if (names_equal(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

const Headers::Entry* Headers::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (names_equal(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

namespace {

// Room for a typical request's or response's headers at the first one, so a message does not
// regrow the table header by header.
constexpr std::size_t INITIAL_ENTRIES = 8;

// A new entry, with each string made once (a braced list would copy its value again).
void append_entry(std::vector<Headers::Entry>& entries, std::string_view name,
                  std::vector<std::string> values) {
  Headers::Entry entry;
  entry.name.assign(name);
  entry.values = std::move(values);
  // The reserve happens only while the vector has never allocated, so later appends grow it the
  // usual way.
  if (entries.capacity() == 0) {
    entries.reserve(INITIAL_ENTRIES);
  }
  entries.push_back(std::move(entry));
}

void append_entry(std::vector<Headers::Entry>& entries, std::string_view name,
                  std::string_view value) {
  std::vector<std::string> values;
  values.emplace_back(value);
  append_entry(entries, name, std::move(values));
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  validate_name(name);
  validate_value(value);
  add_unchecked(name, value);
}

void Headers::add_unchecked(std::string_view name, std::string_view value) {
  // A repeated name adds a value to the existing entry, which keeps the spelling of the first name
  // seen.
  if (auto* entry = find(name)) {
    entry->values.emplace_back(value);
    return;
  }
  append_entry(entries_, name, value);
}

void Headers::set(std::string_view name, std::string_view value) {
  validate_name(name);
  validate_value(value);
  if (auto* entry = find(name)) {
    // The value first: it may be one of this entry's own values, and a failure leaves the
    // entry as it was.
    entry->values.front().assign(value);
    entry->values.resize(1);
    return;
  }
  append_entry(entries_, name, value);
}

void Headers::set(std::string_view name, std::vector<std::string> values) {
  validate_name(name);
  for (const auto& value : values) {
    validate_value(value);
  }
  if (values.empty()) {
    // A name with no value has nothing to put on the wire.
    erase(name);
    return;
  }
  if (auto* entry = find(name)) {
    entry->values = std::move(values);
    return;
  }
  append_entry(entries_, name, std::move(values));
}

bool Headers::erase(std::string_view name) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return names_equal(entry.name, name); });
  if (it == entries_.end()) {
    return false;
  }
  entries_.erase(it);
  return true;
}

bool Headers::contains(std::string_view name) const { return find(name) != nullptr; }

std::string Headers::get(std::string_view name) const {
  // A present header yields its joined values; a missing one is a KeyError rather than an empty
  // string.
  if (auto value = get_opt(name)) {
    return std::move(*value);
  }
  throw KeyError("Missing header: " + std::string(name));
}

std::optional<std::string> Headers::get_opt(std::string_view name) const {
  const auto* entry = find(name);
  if (entry == nullptr) {
    return std::nullopt;
  }
  if (entry->values.size() == 1) {
    return entry->values.front();
  }
  // Values "gzip" and "br" join as "gzip,br", with no space after the comma.
  std::string joined = entry->values.front();
  for (std::size_t i = 1; i < entry->values.size(); ++i) {
    joined += ',';
    joined += entry->values[i];
  }
  return joined;
}

const std::vector<std::string>* Headers::values(std::string_view name) const {
  const auto* entry = find(name);
  return entry ? &entry->values : nullptr;
}

bool Headers::includes_word(std::string_view name, std::string_view word) const {
  const auto* entry = find(name);
  // An empty word is refused because find("") would match at every position.
  if (entry == nullptr || word.empty()) {
    return false;
  }
  std::string lowered;
  for (const auto& value : entry->values) {
    // Only the value is lowered, so a word with uppercase letters never matches.
    lowered.assign(value);
    for (auto& c : lowered) {
      c = ASCII::lower(c);
    }
    // Each search resumes one byte past the last hit, so a later whole-word occurrence is still
    // found after a partial one. For "upgrades, upgrade" and the word "upgrade", the hit at 0
    // fails because 's' follows, and the hit at 10 succeeds.
    for (auto at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
      // Any non-alphanumeric byte counts as a boundary, including '-', so "close" is found in
      // "x-close".
      const bool clear_before = at == 0 || !is_alnum(lowered[at - 1]);
      const auto after = at + word.size();
      const bool clear_after = after == lowered.size() || !is_alnum(lowered[after]);
      if (clear_before && clear_after) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace HTTP
