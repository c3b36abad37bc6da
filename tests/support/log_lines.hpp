#pragma once
// Reading log lines back in tests: the message of each line, and the elapsed-time texts of
// request-log entries. Plain string checks: std::regex trips g++ 12's uninitialised-use
// warning in sanitizer builds.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The message of every line shaped "2026-01-02T03:04:05.678901Z   INFO - message".
inline std::vector<std::string> log_messages(std::string_view out) {
  constexpr std::size_t STAMP = 27;                   // time stamp with its "Z"
  constexpr std::size_t MESSAGE = STAMP + 1 + 6 + 3;  // space, severity, " - "
  std::vector<std::string> found;
  while (!out.empty()) {
    const std::size_t end = std::min(out.find('\n'), out.size());
    const std::string_view line = out.substr(0, end);
    if (line.size() >= MESSAGE && line[10] == 'T' && line[STAMP - 1] == 'Z' &&
        line.substr(STAMP + 1 + 6, 3) == " - ") {
      found.emplace_back(line.substr(MESSAGE));
    }
    out.remove_prefix(std::min(end + 1, out.size()));
  }
  return found;
}

// Digits, ".", digits, then "ms" or "µs".
inline bool is_elapsed_text(std::string_view text) {
  for (std::string_view unit : {"ms", "\u00B5s"}) {
    if (!text.ends_with(unit)) {
      continue;
    }
    const std::string_view number = text.substr(0, text.size() - unit.size());
    const std::size_t dot = number.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == number.size()) {
      return false;
    }
    for (std::size_t i = 0; i < number.size(); ++i) {
      if (i != dot && !std::isdigit(static_cast<unsigned char>(number[i]))) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// A request-log message with its elapsed text cut off, or the message itself when it ends in
// none.
inline std::string without_elapsed(const std::string& message) {
  const std::size_t space = message.rfind(' ');
  if (space != std::string::npos && is_elapsed_text(std::string_view(message).substr(space + 1))) {
    return message.substr(0, space);
  }
  return message;
}

}  // namespace testing_support
