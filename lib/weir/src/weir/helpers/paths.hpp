#pragma once
// Text operations on URL and file-system paths shared by file sending and the static-file
// handler. All of them are lexical: none touches the file system.

#include <string>
#include <string_view>

namespace Weir::Helpers {

// `path` made absolute against `base` (itself absolute) and put in normal form: "." and ".."
// segments resolved, repeated "/" collapsed, no final "/" (except "/" itself). ".." never climbs
// above "/".
std::string expand_path(std::string_view path, std::string_view base);

// `path` made absolute against the process's working directory, as expand_path does.
std::string expand_path(std::string_view path);

// "%" and two hexadecimal digits become that byte; any other "%" stays as it is. "+" is no
// space in a path.
std::string percent_decode(std::string_view text);

// Encoded as a URL path: ASCII letters, digits, "-", ".", "_", "~" and "/" stay; every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode_path(std::string_view text);

// "&", "<", ">", '"' and "'" as character references, for text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace Weir::Helpers
