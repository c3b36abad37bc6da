#pragma once
// Which code points are white space. Two readings are in use: the option values' (the ASCII
// controls from tab to carriage return and the Unicode separators) and Unicode's White_Space
// property, which the backtracer's blank test takes and which adds U+0085 (next line).

namespace UTF8 {

// Tab, line feed, vertical tab, form feed, carriage return, and every character of the
// categories space separator, line separator and paragraph separator (Zs, Zl, Zp).
constexpr bool is_separator_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) noexcept { return is_separator_space(c) || c == 0x85; }

}  // namespace UTF8
