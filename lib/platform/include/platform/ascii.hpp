#pragma once
// ASCII letter case, for protocol words that compare without it (header tokens, content codings,
// charset names): only A to Z fold; every other byte, non-ASCII included, stays as it is.

#include <cstddef>
#include <string_view>

namespace ASCII {

constexpr char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace ASCII
