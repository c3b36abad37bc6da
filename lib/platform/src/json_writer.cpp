// The compact writer: values and single strings, escaped by the rules in platform/json.hpp and
// with ill-formed UTF-8 replaced.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "json_nesting.hpp"
#include "platform/json.hpp"
#include "utf8/decode.hpp"

namespace JSON {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

constexpr bool is_plain(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Eight bytes at once: none is a control character, DEL, non-ASCII, '"' or '\\'.
constexpr bool all_plain(std::uint64_t word) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  if ((word & HIGHS) != 0) {
    return false;
  }
  // With every byte below 0x80, this finds a byte below 0x20 exactly.
  const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
  return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\')) |
          has_zero(word ^ (ONES * 0x7F))) == 0;
}

// Output straight into a std::string, for single strings written among other text.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void put(char c) { out_.push_back(c); }
  void put(const char* data, std::size_t size) { out_.append(data, size); }

 private:
  std::string& out_;
};

// Output into the spare room of a std::string grown ahead of the writing, for whole values:
// each character costs a compare and a store. The string is cut back to what was written
// when the writing ends, a failed one included.
class BufferOut {
 public:
  explicit BufferOut(std::string& out) : out_(out), used_(out.size()) {}
  BufferOut(const BufferOut&) = delete;
  BufferOut& operator=(const BufferOut&) = delete;
  ~BufferOut() { out_.resize(used()); }

  void put(char c) {
    if (cursor_ == end_) {
      grow(1);
    }
    *cursor_++ = c;
  }
  void put(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - cursor_) < size) {
      grow(size);
    }
    std::memcpy(cursor_, data, size);
    cursor_ += size;
  }

 private:
  std::size_t used() const {
    return cursor_ == nullptr ? used_ : static_cast<std::size_t>(cursor_ - out_.data());
  }
  // Rare, and out of line so that the copying loops around each put stay small.
  [[gnu::noinline]] void grow(std::size_t more) {
    const std::size_t used_now = used();
    out_.resize(std::max(used_now + more, 2 * out_.size() + 64));
    cursor_ = out_.data() + used_now;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t used_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

template <class Out>
void put_text(std::string_view text, Out& out) {
  out.put(text.data(), text.size());
}

template <class Out>
void put_string(std::string_view text, Out& out) {
  out.put('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes written as they are go out together; plain ASCII is scanned eight
    // bytes at a time.
    std::size_t run = i;
    while (run + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + run, 8);
      if (!all_plain(word)) {
        break;
      }
      run += 8;
    }
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) {
      ++run;
    }
    if (run > i) {
      out.put(text.data() + i, run - i);
    }
    i = run;
    if (i == text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const auto character = UTF8::decode(text, i)) {
        out.put(text.data() + i, character.width);
        i += character.width;
      } else {
        put_text("\xEF\xBF\xBD", out);
        i += UTF8::ill_formed_width(text, i);
      }
      continue;
    }
    switch (c) {
      case '"':
        put_text("\\\"", out);
        break;
      case '\\':
        put_text("\\\\", out);
        break;
      case '\b':
        put_text("\\b", out);
        break;
      case '\t':
        put_text("\\t", out);
        break;
      case '\n':
        put_text("\\n", out);
        break;
      case '\f':
        put_text("\\f", out);
        break;
      case '\r':
        put_text("\\r", out);
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
        out.put(escape, sizeof escape);
        break;
      }
    }
    ++i;
  }
  out.put('"');
}

void open_level(std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) {
    throw detail::too_deep(max_depth);
  }
}

void put_value(const Value& value, BufferOut& out, std::size_t depth, std::size_t max_depth) {
  switch (value.kind()) {
    case Kind::null:
      put_text("null", out);
      return;
    case Kind::boolean:
      put_text(value.as_bool() ? "true" : "false", out);
      return;
    case Kind::number:
      put_text(value.number_text(), out);
      return;
    case Kind::string:
      put_string(value.as_string(), out);
      return;
    case Kind::array: {
      open_level(depth + 1, max_depth);
      out.put('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) {
          out.put(',');
        }
        first = false;
        put_value(element, out, depth + 1, max_depth);
      }
      out.put(']');
      return;
    }
    case Kind::object: {
      open_level(depth + 1, max_depth);
      out.put('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) {
          out.put(',');
        }
        first = false;
        put_string(key, out);
        out.put(':');
        put_value(member, out, depth + 1, max_depth);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  StringOut sink(out);
  put_string(text, sink);
}

void write(const Value& value, std::string& out, std::size_t max_depth) {
  BufferOut sink(out);
  put_value(value, sink, 0, max_depth);
}

std::string write(const Value& value, std::size_t max_depth) {
  std::string out;
  write(value, out, max_depth);
  return out;
}

}  // namespace JSON
