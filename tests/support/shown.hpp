#pragma once
// A case's text as it shows in its test listing: quoted, every byte outside printable ASCII as
// \xHH, so each case stays on one line whatever bytes it holds.

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline std::string shown(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string shown(const std::vector<std::string>& list) {
  std::string out = "{";
  for (const auto& item : list) {
    out += (out.size() > 1 ? ", " : " ") + shown(item);
  }
  return out + " }";
}

}  // namespace testing_support
