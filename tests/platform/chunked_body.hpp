#pragma once
// A body in chunked transfer coding (RFC 9112 section 7.1): `data` in chunks of `piece` bytes,
// then the last chunk and no trailers.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform_testing {

inline std::string chunked(std::string_view data, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const auto part = data.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace platform_testing
