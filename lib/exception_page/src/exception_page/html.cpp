/*
 * Escapes text byte by byte for the page's HTML; every byte other than the five special
 * characters, non-ASCII included, is copied unchanged.
 */
#include "exception_page/html.hpp"

namespace HTML {

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  // A lower bound only: each entity adds up to five more bytes.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace HTML
