#pragma once
// Reading UTF-8 (RFC 3629) one character at a time, by byte positions. The platform, the route
// tree and the backtracer read text with it. What a reader does with bytes that are not a
// well-formed character (reject the text, replace them, take each byte as a character) is its
// own rule: these functions tell what is there and leave that to the caller.

#include <cstddef>
#include <string_view>

namespace UTF8 {

constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// A character read from a text: its code point and its width in bytes. False, with a width of
// 0, where there is none.
struct Char {
  char32_t code = 0;
  std::size_t width = 0;
  constexpr explicit operator bool() const noexcept { return width != 0; }
};

// The sequence at `at` (at < text.size()) by its bit pattern alone: a lead byte announcing one
// to four bytes, then that many continuation bytes. Overlong forms, surrogates and values above
// U+10FFFF pass; none when a byte breaks the pattern or the text ends inside it.
constexpr Char read_pattern(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return Char{lead, 1};
  }
  std::size_t width = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    width = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    width = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    width = 4;
    code = lead & 0x07;
  } else {
    return Char{};
  }
  if (text.size() - at < width) {
    return Char{};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(next)) {
      return Char{};
    }
    code = (code << 6) | (next & 0x3F);
  }
  return Char{code, width};
}

// The well-formed character at `at` (at < text.size()): the pattern, in its shortest form, of a
// code point up to U+10FFFF that is no surrogate. None otherwise.
constexpr Char decode(std::string_view text, std::size_t at) noexcept {
  const Char c = read_pattern(text, at);
  const bool overlong = (c.width == 2 && c.code < 0x80) || (c.width == 3 && c.code < 0x800) ||
                        (c.width == 4 && c.code < 0x10000);
  if (overlong || c.code > 0x10FFFF || (c.code >= 0xD800 && c.code <= 0xDFFF)) {
    return Char{};
  }
  return c;
}

// For bytes at `at` that decode rejects: the width of their maximal ill-formed subpart, the
// longest start of some well-formed sequence (the Unicode Standard, section 3.9, table 3-7),
// or one byte when none starts there. A reader that replaces ill-formed input with U+FFFD puts
// one in for each such subpart.
constexpr std::size_t ill_formed_width(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t k) -> int {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : -1;
  };
  const int lead = byte(0);
  std::size_t width = 0;
  int low = 0x80;   // the range of the second byte, which rules out overlong forms,
  int high = 0xBF;  // surrogates and code points above U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    low = lead == 0xE0 ? 0xA0 : low;
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  } else {
    return 1;
  }
  const int second = byte(1);
  if (second < low || second > high) {
    return 1;
  }
  for (std::size_t k = 2; k < width; ++k) {
    const int next = byte(k);
    if (next < 0 || !is_continuation(static_cast<unsigned char>(next))) {
      return k;
    }
  }
  return width;
}

}  // namespace UTF8
