// The JSON value: its kinds, its numbers kept as text, lookup and comparison. The writer and
// the reader are units of their own (json_writer.cpp, json_builder.cpp).
#include <fmt/format.h>

#include <cmath>

#include "platform/json.hpp"

namespace JSON {

namespace {

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view text) noexcept {
  // The grammar is walked once from the front: an optional '-', one '0' or a run of digits, an
  // optional fraction, then an optional exponent.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  // A leading zero stands alone, so "01" stops at i == 1 and fails the final check.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // "1." and "1e" fail here, because each needs at least one digit after it.
    if (!digits()) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  // A full trace: "-0.5e+3" is consumed to its end and passes; any text left over fails.
  return i == text.size();
}

}  // namespace

std::string_view describe(Kind kind) noexcept {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "list";
    case Kind::object:
      return "object";
  }
  // Reached only for a Kind outside the listed cases, since each of them returns.
  return "value";
}

// Empty text fails, because digits() finds none.
Value Value::number(std::string_view text) {
  if (!is_number_text(text)) {
    throw std::invalid_argument(fmt::format("not a JSON number: '{}'", text));
  }
  Value value;
  value.data_ = Number{std::string(text)};
  return value;
}

// Nothing is checked: the caller answers for the text's grammar, and the text is kept as given.
Value Value::number_unchecked(std::string text) {
  Value value;
  value.data_ = Number{std::move(text)};
  return value;
}

Value Value::number(double value) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("JSON has no infinities and no NaN");
  }
  // The formatted text still goes through the checked overload, so it must fit the grammar.
  return number(fmt::format("{}", value));
}

bool Value::is_integer() const noexcept {
  // Integer means plain digit text: "-7" is one, but "1.0" and "1e3" are not.
  return is_number() && number_text().find_first_of(".eE") == std::string::npos;
}

const Value* Value::find(std::string_view key) const noexcept {
  // get_if, not as_object: nothing on the way may throw.
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) {
    return nullptr;
  }
  // Searching from the back makes the last of duplicate keys win: in {"a":1,"a":2}, find("a")
  // gives 2.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

// The variants are compared, so values of different kinds are never equal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace JSON
