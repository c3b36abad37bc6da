/*
 * Reads and writes JSON for Value. Parsing drives Boost.JSON's basic_parser with Builder as its
 * handler, which keeps each number as its source text and each object's members in order,
 * duplicates included. Writing walks a Value recursively and throws NestingError past max_depth.
 * write_string escapes control characters, quotes and backslashes, and replaces ill-formed UTF-8
 * with U+FFFD. find looks keys up from the last member, so a repeated key resolves to its last
 * value.
 */
#include "platform/json.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>

namespace JSON {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view text) noexcept {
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
  // A leading zero takes no more digits, so "01" leaves i at 1 and then fails the final length
  // check.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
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
  // Every byte must be used: "1.5x" stops at the x and fails.
  return i == text.size();
}

constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `i` (RFC 3629 section 4), or, when it is
// ill-formed, the negated length of its maximal subpart, the bytes that one U+FFFD replaces.
int sequence_length(std::string_view text, std::size_t i) noexcept {
  // A position past the end reads as -1, which fails every range check below, so a sequence cut
  // off by the end of the text is ill-formed.
  const auto at = [&](std::size_t k) -> int {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1;
  };
  const int lead = at(0);
  int length = 0;
  int low = 0x80;
  int high = 0xBF;
  // 0x80 to 0xC1 are continuation bytes or overlong two-byte leads, and never start a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return -1;
  }
  // Only the second byte has a narrowed range. A failure there makes U+FFFD replace the lead byte
  // alone, with length -1.
  const int second = at(1);
  if (second < low || second > high) {
    return -1;
  }
  // A bad third or fourth byte ends the maximal subpart just before it. For E2 82 41 this returns
  // -2, covering E2 82, and 41 is then written on its own.
  for (int k = 2; k < length; ++k) {
    const int next = at(k);
    if (next < 0 || !is_continuation(static_cast<unsigned char>(next))) {
      return -k;
    }
  }
  return length;
}

void write_value(const Value& value, std::string& out, std::size_t depth, std::size_t max_depth);

// depth counts the containers opened so far, and the outermost array or object is level 1. So
// max_depth 0 rejects any container while scalars still write.
void open_level(std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) {
    throw NestingError(fmt::format("JSON nests deeper than {} levels", max_depth));
  }
}

void write_value(const Value& value, std::string& out, std::size_t depth, std::size_t max_depth) {
  switch (value.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::number:
      // A number goes out as the text it was parsed or built from, so 1.50 stays 1.50.
      out += value.number_text();
      return;
    case Kind::string:
      write_string(value.as_string(), out);
      return;
    case Kind::array: {
      open_level(depth + 1, max_depth);
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_value(element, out, depth + 1, max_depth);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      open_level(depth + 1, max_depth);
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_string(key, out);
        out += ':';
        write_value(member, out, depth + 1, max_depth);
      }
      out += '}';
      return;
    }
  }
}

// Builds a Value from the parser's events. Containers under construction wait on a stack;
// a finished value goes into the container below it, or becomes the document.
class Builder {
 public:
  // The parser sets no limits of its own on sizes; depth is bounded through parse_options.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Value take() { return std::move(result_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    open(Value::Array{});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    open(Value::Object{});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }

  // Keys, strings and numbers may arrive in parts. text_ gathers the parts until the final event
  // and is cleared after each value, so the next one starts empty.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    // The key waits in the open object's frame until add pairs it with its value.
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    add(Value(std::move(text_)));
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The converted value is dropped. The number keeps its source text, which Value::number checks
  // again.
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }

  bool on_bool(bool b, boost::system::error_code&) {
    add(Value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Value());
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool number(boost::json::string_view s) {
    text_.append(s.data(), s.size());
    add(Value::number(text_));
    text_.clear();
    return true;
  }

  void open(Value container) { frames_.push_back(Frame{std::move(container), {}}); }

  // The finished container leaves the stack before add is called, so it goes into its parent, or
  // becomes the result when it was the outermost.
  void close() {
    Value done = std::move(frames_.back().container);
    frames_.pop_back();
    add(std::move(done));
  }

  // With no open container the value is the whole document. In an object the pending key is moved
  // out and cleared for the next member.
  void add(Value value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      return;
    }
    auto& frame = frames_.back();
    if (frame.container.is_array()) {
      frame.container.as_array().push_back(std::move(value));
    } else {
      frame.container.as_object().emplace_back(std::move(frame.key), std::move(value));
      frame.key.clear();
    }
  }

  std::vector<Frame> frames_;
  std::string text_;
  Value result_;
};

}  // namespace

// Names a kind for messages; arrays are called lists here.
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
  return "value";
}

// Only text in JSON's number grammar is kept, so writing it back is valid JSON; "+1", ".5" and
// "1." all throw.
Value Value::number(std::string_view text) {
  if (!is_number_text(text)) {
    throw std::invalid_argument(fmt::format("not a JSON number: '{}'", text));
  }
  Value value;
  value.data_ = Number{std::string(text)};
  return value;
}

// fmt's default form is the shortest one that reads back to the same double, such as 1e+20, and
// the grammar accepts it.
Value Value::number(double value) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("JSON has no infinities and no NaN");
  }
  return number(fmt::format("{}", value));
}

// Judged by the text alone: 10 is an integer, while 10.0 and 1e1 are not.
bool Value::is_integer() const noexcept {
  return is_number() && number_text().find_first_of(".eE") == std::string::npos;
}

// Searches from the last member so that, when a key is repeated, the later value wins.
const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) {
    return nullptr;
  }
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

void write_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes written as they are go out in one append.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
        break;
      }
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // A well-formed sequence is copied unchanged, and an ill-formed one becomes one U+FFFD for its
    // maximal subpart, so the output is valid UTF-8.
    if (c >= 0x80) {
      const int length = sequence_length(text, i);
      if (length > 0) {
        out.append(text.data() + i, static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(length);
      } else {
        out += "\xEF\xBF\xBD";
        i += static_cast<std::size_t>(-length);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    ++i;
  }
  out += '"';
}

void write(const Value& value, std::string& out, std::size_t max_depth) {
  write_value(value, out, 0, max_depth);
}

std::string write(const Value& value, std::size_t max_depth) {
  std::string out;
  write(value, out, max_depth);
  return out;
}

// With more set to false, write_some treats the text as the whole document. Depth overflow gets
// its own exception, and other errors report how far the parser got.
Value parse(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<Builder> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::too_deep) {
    throw NestingError(fmt::format("JSON nests deeper than {} levels", max_depth));
  }
  if (ec) {
    throw ParseError(fmt::format("invalid JSON: {} at offset {}", ec.message(), used));
  }
  // Bytes the parser left unconsumed after the value are refused.
  if (used != text.size()) {
    throw ParseError(fmt::format("invalid JSON: text after the value at offset {}", used));
  }
  return parser.handler().take();
}

}  // namespace JSON
