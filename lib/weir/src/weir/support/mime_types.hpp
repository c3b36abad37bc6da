#pragma once
// The file-type tables of file sending: the MIME type announced for a file extension, and the
// extensions whose files may be sent compressed. initialize() builds them once during start-up,
// before the application is assembled; afterwards they are only read, from any task.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Weir::Support::MimeTypes {

// Extension (lower case, without its dot) to MIME type.
extern const std::map<std::string, std::string, std::less<>>& MIME_TYPES;
// Extensions, with their dot, whose files may be sent gzip or DEFLATE compressed.
extern const std::vector<std::string>& ZIP_FILE_EXTENSIONS;

// Builds ZIP_FILE_EXTENSIONS, then MIME_TYPES. A second call changes nothing.
void initialize();

// The type of an extension given with or without one leading dot; compared case-sensitively;
// "application/octet-stream" when there is no entry. The text lives as long as the process.
std::string_view mime_type(std::string_view extension);

// Whether the extension of the path's last segment is one of ZIP_FILE_EXTENSIONS.
bool zip_types(std::string_view path);

// The extension of a path's last segment, dot included, trailing "/" ignored. Empty when the
// name has no dot, or its last dot is its first or its last character.
std::string_view extension_of(std::string_view path);

}  // namespace Weir::Support::MimeTypes
