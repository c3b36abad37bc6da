/*
 * Sizes characters with decode, a rejected byte counting as one, and matches two strings whole
 * character by whole character.
 */
#include "radix/utf8.hpp"

#include "utf8/decode.hpp"

namespace Radix::Utf8 {

std::size_t char_width(std::string_view text, std::size_t pos) noexcept {
  const auto c = UTF8::decode(text, pos);
  return c ? c.width : 1;
}

std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  std::size_t pos = 0;
  while (pos < a.size() && pos < b.size()) {
    const std::size_t a_width = char_width(a, pos);
    const std::size_t b_width = char_width(b, pos);
    if (!same_char(a, pos, a_width, b, pos, b_width)) {
      break;
    }
    // same_char matched equal widths, so pos stays on a character start in both.
    pos += a_width;
  }
  return pos;
}

}  // namespace Radix::Utf8
