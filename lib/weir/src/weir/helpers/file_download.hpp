#pragma once
// Answering a request with one file from disk: its MIME type, caching and range headers, one
// byte range, gzip or raw DEFLATE compression of text-like files, or a plain copy. The file is
// streamed in pieces and never held whole in memory.

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

#include "platform/http/context.hpp"

namespace Weir::Helpers {

// A file that cannot be found, opened, read or listed. The message names the file and the
// cause, e.g. "Unable to get file info: '/srv/a.txt': No such file or directory".
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file ended before the length already announced for it. When the head has gone out the
// connection has to be dropped: completing the response would put a wrong length on the wire.
class FileTruncated : public FileError {
 public:
  using FileError::FileError;
};

}  // namespace Weir::Helpers

namespace Weir::Extensions::Context {

// Writes the file at `path` (absolute, or relative to the working directory) as the answer:
// "Content-Type" by its extension, "Accept-Ranges", "X-Content-Type-Options" and
// "Cache-Control"; then one byte range for a GET with "Range" (206), or gzip or DEFLATE for a
// compressible file over 860 bytes when `gzip_enabled` and the client accepts it, or the whole
// file with its length. It flushes the response as it goes, so the head may be out before it
// returns; a compressed answer's head always goes out first, chunked, and a HEAD gets that same
// head without any compression. Every 256 KiB of the file it lets the loop run the other tasks.
// Failures propagate: Helpers::FileError for the file (a path holding a NUL included),
// std::overflow_error for a range whose length does not fit 32 bits. A failure before the head
// has gone out first removes the headers set here, so an error answer never looks like a cached
// or compressed file.
// `context` belongs to the caller's connection task and outlives the returned awaitable.
boost::asio::awaitable<void> send_file(HTTP::Context& context, std::string path,
                                       bool gzip_enabled = false);

}  // namespace Weir::Extensions::Context
