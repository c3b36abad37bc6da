#pragma once
// The checks that both readers of a Response make, the whole reader (messages_read.cpp) and the
// plain road (messages_plain.cpp), each written once so that the two take the same texts. The
// whole reader reports a failure; the plain road gives the text up to it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/http/headers.hpp"

namespace MessageChecks {

// "status_code" holds a 32-bit signed integer: the number as one, or nothing.
constexpr std::optional<std::int32_t> status_code(std::int64_t number) noexcept {
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

[[noreturn]] void invalid_header_value(std::string_view name, std::string_view record,
                                       const std::invalid_argument& failure);

// The byte check of a header value; MessageError (header_value) naming the header and `record`.
inline void check_header_value(std::string_view name, std::string_view value,
                               std::string_view record) {
  try {
    HTTP::Headers::validate_value(value);
  } catch (const std::invalid_argument& failure) {
    invalid_header_value(name, record, failure);
  }
}

// Whether `name` equals, by the header map's rules, a name among `earlier`, the headers read
// before it; `name_of` gives an element's name.
template <class Earlier, class NameOf>
bool repeats_name(const Earlier& earlier, std::string_view name, NameOf name_of) {
  return std::ranges::any_of(
      earlier, [name](std::string_view held) { return HTTP::Headers::names_equal(held, name); },
      name_of);
}

}  // namespace MessageChecks
