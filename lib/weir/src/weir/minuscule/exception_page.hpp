#pragma once
// The page a developer environment answers a failure with.

#include <exception>
#include <string>

#include "platform/http/context.hpp"

namespace Weir::Minuscule {

// The HTML page for `failure`, with the status the context's response holds.
std::string render_exception_page(HTTP::Context& context, std::exception_ptr failure);

}  // namespace Weir::Minuscule
