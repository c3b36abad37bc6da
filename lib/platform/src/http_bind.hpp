#pragma once
// Pieces of the TCP bind that are worth testing on their own.

#include <string>
#include <string_view>

namespace HTTP::detail {

// A host name with its non-ASCII labels in their ASCII form ("xn--" and Punycode, RFC 3492).
// Labels are encoded as given (no case mapping); a name that is not valid UTF-8 is returned
// unchanged, for the resolver to refuse.
std::string host_to_ascii(std::string_view host);

// The C library's text for an error number, with the texts the system's own messages use.
std::string error_text(int error);

}  // namespace HTTP::detail
