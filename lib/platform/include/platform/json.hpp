#pragma once
// The generic JSON value, its compact writer and a whole-document reader.
//
// A number is kept as the text it was read or built from, so a value passes through the
// gateway unchanged however large or precise it is. Objects keep their members in order,
// duplicates included. Every text the writer produces is valid UTF-8 JSON.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace JSON {

// The deepest nesting of objects and lists (a top-level object or list is level 1) that the
// reader and writer accept unless told otherwise.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 99;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that is not one whole JSON document.
class ParseError : public Error {
 public:
  using Error::Error;
};

// Opening one level of objects or lists more than the limit allows, reading or writing.
class NestingError : public Error {
 public:
  using Error::Error;
};

enum class Kind { null, boolean, number, string, array, object };

std::string_view describe(Kind kind) noexcept;

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool value) noexcept : data_(value) {}
  template <class Integer,
            std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
                                 !std::is_same_v<Integer, char>,
                             int> = 0>
  Value(Integer value) : data_(Number{std::to_string(value)}) {}
  Value(std::string value) noexcept : data_(std::move(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(Array value) noexcept : data_(std::move(value)) {}
  Value(Object value) noexcept : data_(std::move(value)) {}

  // A number from its JSON text ("-12", "0.1e5"); std::invalid_argument when the text is not
  // a JSON number.
  static Value number(std::string_view text);
  // A number from a double, in the shortest text that reads back as the same double;
  // std::invalid_argument for infinities and NaN, which JSON cannot hold.
  static Value number(double value);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() == Kind::number; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // A number whose text has no fraction and no exponent.
  bool is_integer() const noexcept;

  // Typed access; std::bad_variant_access when the value is of another kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& number_text() const { return std::get<Number>(data_).text; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the last member named `key` (a later member wins, as in the readers of
  // this system), or nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Same kind and same content; numbers compare by their text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Builder;
  // For the reader, whose parser has checked the number's grammar.
  static Value number_unchecked(std::string text);

  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // The order of the alternatives is the order of Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// Compact JSON: no white space, members in order, numbers as their text. Strings escape '"'
// and '\\', write U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r, every other
// character below U+0020 and U+007F as \u with four lowercase hex digits, everything else
// (the slash and non-ASCII included) as it is; a byte sequence that is not UTF-8 is written
// as U+FFFD, one for each maximal ill-formed subsequence. Opening a level deeper than
// `max_depth` throws NestingError; `out` then holds a partial text.
void write(const Value& value, std::string& out, std::size_t max_depth = DEFAULT_MAX_DEPTH);
std::string write(const Value& value, std::size_t max_depth = DEFAULT_MAX_DEPTH);

// One JSON string, quotes included, by the rules above.
void write_string(std::string_view text, std::string& out);

// A whole document: one value with only white space around it. ParseError for anything
// else (invalid UTF-8 included), NestingError past `max_depth` levels.
Value parse(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);

}  // namespace JSON
