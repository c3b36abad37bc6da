#pragma once
// HTML escaping for every value the developer page shows.

#include <string>
#include <string_view>

namespace HTML {

// "&", "<", ">", double and single quotes become entities; everything else stays.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

}  // namespace HTML
