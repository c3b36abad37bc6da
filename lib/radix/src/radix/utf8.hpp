#pragma once
// Character reading for the route tree: keys and paths are UTF-8 bytes walked one code point at
// a time, while every position and size stays a byte count.

#include <cstddef>
#include <string_view>

namespace Radix::Utf8 {

// The byte width of the character that starts at `pos` (pos < text.size()). A byte that does
// not begin a well-formed sequence (stray continuation, truncated, overlong, surrogate, above
// U+10FFFF) is one character of width one, the way a reader replacing it with U+FFFD sees it.
std::size_t char_width(std::string_view text, std::size_t pos) noexcept;

// True when the characters at `a_pos` in `a` and `b_pos` in `b` are the same character. Two
// invalid bytes are compared as the bytes they are: replacing both with U+FFFD would let one
// stray byte match any other.
inline bool same_char(std::string_view a, std::size_t a_pos, std::size_t a_width,
                      std::string_view b, std::size_t b_pos, std::size_t b_width) noexcept {
  return a_width == b_width && a.substr(a_pos, a_width) == b.substr(b_pos, b_width);
}

// The byte length of the longest common prefix of `a` and `b` made of whole characters.
std::size_t common_prefix(std::string_view a, std::string_view b) noexcept;

}  // namespace Radix::Utf8
