#pragma once
// The nesting limit's failure, one text for the reader and the writer.

#include <fmt/format.h>

#include <cstddef>

#include "platform/json.hpp"

namespace JSON::detail {

inline NestingError too_deep(std::size_t max_depth) {
  return NestingError(fmt::format("JSON nests deeper than {} levels", max_depth));
}

}  // namespace JSON::detail
