#include "radix/utf8.hpp"

namespace Radix::Utf8 {

namespace {

constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t char_width(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t width = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    code = lead & 0x07;
  } else {
    return 1;  // 0x80-0xC1 (continuation or overlong lead) and 0xF5-0xFF never start a character
  }
  if (text.size() - pos < width) {
    return 1;
  }
  for (std::size_t i = 1; i < width; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(c)) {
      return 1;
    }
    code = (code << 6) | (c & 0x3F);
  }
  const bool overlong = (width == 3 && code < 0x800) || (width == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) {
    return 1;
  }
  return width;
}

std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  std::size_t pos = 0;
  while (pos < a.size() && pos < b.size()) {
    const std::size_t a_width = char_width(a, pos);
    const std::size_t b_width = char_width(b, pos);
    if (!same_char(a, pos, a_width, b, pos, b_width)) {
      break;
    }
    pos += a_width;
  }
  return pos;
}

}  // namespace Radix::Utf8
