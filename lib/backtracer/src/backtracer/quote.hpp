#pragma once
// The quoted form of a text, as failure messages and the developer page show values: in double
// quotes, with double quotes, backslashes and control characters escaped by backslashes.

#include <string>
#include <string_view>

namespace Backtracer {

// Control characters get their short escape (\n, \t, ...) or \u00XX; bytes that are not valid
// UTF-8 are written as \xHH, so the result is always valid UTF-8.
std::string quote(std::string_view text);

}  // namespace Backtracer
