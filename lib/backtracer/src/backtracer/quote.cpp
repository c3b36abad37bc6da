#include "backtracer/quote.hpp"

#include <cstdint>

#include "utf8/decode.hpp"

namespace Backtracer {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // When decoding fails, only one byte is skipped, so any valid sequence that follows is still
    // decoded and kept.
    const auto c = UTF8::decode(text, 0);
    if (!c) {
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
      text.remove_prefix(1);
      continue;
    }
    const char32_t code = c.code;
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          out += "\\u00";
          out += HEX[(code >> 4) & 0xF];
          out += HEX[code & 0xF];
        } else {
          // The original bytes of the sequence, c.width of them, are copied rather than
          // re-encoded.
          out.append(text.substr(0, c.width));
        }
    }
    text.remove_prefix(c.width);
  }
  out += '"';
  return out;
}

}  // namespace Backtracer
