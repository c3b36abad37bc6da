#pragma once
// The header map of requests, responses and wire messages.
// Names compare ignoring ASCII case with "_" equal to "-"; a name keeps the place where it was
// first added and holds one or several values in the order they were added.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace HTTP {

// A lookup of a name that the map does not hold.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A field value, or a part of one, without the spaces and tabs around it (RFC 9110 section 5.6.3).
constexpr std::string_view trim_whitespace(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Calls each(element) for every element of a comma-separated field value (RFC 9110 section
// 5.6.1), trimmed; empty elements are skipped, as a recipient must.
template <class Each>
void for_each_list_element(std::string_view list, Each&& each) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto element = trim_whitespace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (!element.empty()) {
      each(element);
    }
  }
}

class Headers {
 public:
  struct Entry {
    std::string name;  // as first added
    std::vector<std::string> values;

    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  static bool names_equal(std::string_view a, std::string_view b) noexcept;

  // Value check of responses and wire messages: a byte 0x00-0x08, 0x0A-0x1F or 0x7F fails
  // with std::invalid_argument "Header content contains invalid character '<escaped>'".
  static void validate_value(std::string_view value);
  // Name check: an RFC 9110 token, else std::invalid_argument (so no header can split a head).
  static void validate_name(std::string_view name);

  // Checked forms: name and every value validated first; nothing changes on failure.
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, std::vector<std::string> values);
  // Unchecked add for input the HTTP parser has already checked.
  void add_unchecked(std::string_view name, std::string_view value);

  // Removes the name; true when it was present.
  bool erase(std::string_view name);
  // Removes every name `drop(name)` holds for, in one pass over the map.
  template <class Drop>
  void erase_if(Drop drop) {
    std::erase_if(entries_, [&](const Entry& entry) { return drop(std::string_view(entry.name)); });
  }
  void clear() { entries_.clear(); }
  // Takes the entries out, leaving the map empty (a map being merged into another).
  std::vector<Entry> release() noexcept { return std::exchange(entries_, {}); }

  bool contains(std::string_view name) const;
  // The values joined with "," (no space); KeyError when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> get_opt(std::string_view name) const;
  // The values of a name, or nullptr when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  // Some value, lower-cased, holds `word` (lower case) with no ASCII letter or digit
  // right before or after it.
  bool includes_word(std::string_view name, std::string_view word) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  Entry* find(std::string_view name);
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace HTTP
