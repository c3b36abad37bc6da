#include "weir/helpers/file_download.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "weir/helpers/paths.hpp"
#include "weir/support/mime_types.hpp"

namespace Weir::Extensions::Context {

namespace {

using Helpers::FileError;
using Helpers::FileTruncated;

constexpr std::int64_t COMPRESSION_THRESHOLD = 860;
constexpr std::size_t COPY_BUFFER = 32768;
// File bytes read (and compressed) between two turns given to the loop: one download must not
// hold the only thread while other connections wait, however fast its client reads.
constexpr std::int64_t YIELD_EVERY = 256 * 1024;
constexpr std::int64_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();

// The headers this operation sets; taken back when it fails before the head has gone out.
constexpr std::string_view OWN_HEADERS[] = {
    "Content-Type",   "Accept-Ranges", "X-Content-Type-Options", "Cache-Control",
    "Content-Length", "Content-Range", "Content-Encoding",
};

// A NUL in a path is shown, not left to cut the message short.
std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out + "'";
}

[[noreturn]] void fail(std::string_view what, const std::string& path, int error) {
  throw FileError(std::string(what) + ": " + quoted(path) + ": " + std::strerror(error));
}

// One open file and its size, taken from the open descriptor so that the length announced and
// the bytes read belong to the same file.
class OpenFile {
 public:
  explicit OpenFile(std::string path) : path_(std::move(path)) {
    // The system would open the text before the NUL, another file than the one named.
    if (path_.find('\0') != std::string::npos) {
      fail("Unable to get file info", path_, EINVAL);
    }
    // O_NONBLOCK keeps a FIFO from stalling the one thread at open; such files are refused below.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      fail("Unable to get file info", path_, errno);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      int error = errno;
      ::close(fd_);
      fail("Unable to get file info", path_, error);
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd_);
      if (S_ISDIR(info.st_mode)) {
        fail("Error reading file", path_, EISDIR);
      }
      throw FileError("Error reading file: " + quoted(path_) + ": Not a regular file");
    }
    size_ = info.st_size;
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Up to `count` bytes; 0 at the end of the file.
  std::size_t read(char* data, std::size_t count) {
    for (;;) {
      auto got = ::read(fd_, data, count);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR && errno != EAGAIN) {
        fail("Error reading file", path_, errno);
      }
    }
  }

  void skip(std::int64_t count) {
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_SET) < 0) {
      fail("Unable to seek file", path_, errno);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The range pattern, compiled once for the life of the process and then only read. UTF mode
// with Unicode properties, so "\d" takes any decimal digit; invalid UTF-8 in a header value
// only keeps those bytes from matching.
class RangePattern {
 public:
  RangePattern() {
    static constexpr char PATTERN[] = "bytes=(\\d{1,})-(\\d{0,})";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code_ == nullptr) {
      std::fprintf(stderr, "range pattern failed to compile (error %d)\n", error);
      std::abort();
    }
    // Without JIT support the interpreter gives the same matches.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~RangePattern() { pcre2_code_free(code_); }
  RangePattern(const RangePattern&) = delete;
  RangePattern& operator=(const RangePattern&) = delete;

  struct Groups {
    std::string first;
    std::string second;
  };

  // The two groups of the first match anywhere in `subject`.
  std::optional<Groups> search(std::string_view subject) const {
    auto* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    std::optional<Groups> groups;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data, nullptr);
    if (rc >= 3) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      auto group = [&](int n) {
        return std::string(subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]));
      };
      groups = Groups{group(1), group(2)};
    }
    pcre2_match_data_free(data);
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const RangePattern& range_pattern() {
  static const RangePattern pattern;
  return pattern;
}

// A decimal from 0 to 2,147,483,647 in ASCII digits; anything else reads as nothing.
std::optional<std::int64_t> read_int32(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > INT32_LIMIT) {
      return std::nullopt;
    }
  }
  return value;
}

void add_response_headers(HTTP::Response& response) {
  response.headers().set("Accept-Ranges", "bytes");
  response.headers().set("X-Content-Type-Options", "nosniff");
  response.headers().set("Cache-Control", "private, max-age=3600");
}

bool next_multipart(const HTTP::Request& request) {
  return request.method == "GET" && request.headers.contains("Range");
}

// Lets every other task that is ready run before this one goes on.
boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Counts the file bytes a sending loop has read: a turn for the loop is due every YIELD_EVERY.
class Turns {
 public:
  bool due(std::size_t bytes) {
    since_ += static_cast<std::int64_t>(bytes);
    if (since_ < YIELD_EVERY) {
      return false;
    }
    since_ = 0;
    return true;
  }

 private:
  std::int64_t since_ = 0;
};

// Exactly `count` bytes of the file, from where it stands. Every piece but the last is flushed
// as it is read; the last stays for the server to send, so a small file goes out in one write.
// `file` lives in send_body's frame and `response` in the connection task's context; both
// outlast this coroutine, which its caller awaits at once.
boost::asio::awaitable<void> copy(OpenFile& file, HTTP::Response& response, std::int64_t count) {
  std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(count, COPY_BUFFER)), '\0');
  Turns turns;
  while (count > 0) {
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(count, COPY_BUFFER));
    auto got = file.read(buffer.data(), wanted);
    if (got == 0) {
      throw FileTruncated("File ended before its announced length: " + quoted(file.path()));
    }
    response.write(std::string_view(buffer.data(), got));
    count -= static_cast<std::int64_t>(got);
    if (count > 0) {
      co_await response.flush();
      if (turns.due(got)) {
        co_await yield();
      }
    }
  }
}

// `context` (the connection task's) and `file` (send_body's) outlast this awaited coroutine.
boost::asio::awaitable<void> multipart(HTTP::Context& context, OpenFile& file) {
  auto& response = context.response;
  const std::int64_t size = file.size();
  auto groups = range_pattern().search(context.request.headers.get("Range"));
  std::int64_t start = 0;
  std::int64_t end = size - 1;
  if (groups) {
    start = read_int32(groups->first).value_or(0);
    auto given_end = read_int32(groups->second);
    if (given_end && *given_end != 0) {
      end = *given_end;
    }
  }
  if (start < end && end < size) {
    // The length of a range is a 32-bit count; a larger one is refused before anything is set.
    if (end + 1 > INT32_LIMIT) {
      throw std::overflow_error("Arithmetic overflow");
    }
    const std::int64_t length = end - start + 1;
    response.set_status(206);
    response.headers().set("Content-Length", std::to_string(length));
    response.headers().set("Accept-Ranges", "bytes");
    response.headers().set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(end) + "/" + std::to_string(size));
    file.skip(start);
    co_await copy(file, response, length);
  } else {
    response.headers().set("Content-Length", std::to_string(size));
    response.set_status(200);
    co_await copy(file, response, size);
  }
}

// A zlib deflate stream, ended on every way out.
class Compressor {
 public:
  // `window_bits` 31: one gzip member (RFC 1952); -15: raw DEFLATE (RFC 1951).
  explicit Compressor(int window_bits) {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("Unable to start compressor");
    }
  }
  ~Compressor() { deflateEnd(&stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The gzip header's fields: MTIME the time of sending, OS 255 ("unknown").
  void set_gzip_header(std::uint32_t mtime) {
    header_ = {};
    header_.time = mtime;
    header_.os = 255;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) {
      throw std::runtime_error("Unable to set gzip header");
    }
  }

  // Compresses `input` and appends what zlib gives out to `output`.
  void feed(std::string_view input, std::string& output, bool finish) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    unsigned char out[COPY_BUFFER];
    for (;;) {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        throw std::runtime_error("Compressor failed");
      }
      output.append(reinterpret_cast<char*>(out), sizeof out - stream_.avail_out);
      if (finish ? rc == Z_STREAM_END : stream_.avail_out != 0) {
        return;
      }
    }
  }

 private:
  z_stream stream_{};
  gz_header header_{};
};

// The whole file through `compressor`, to its end. The body is flushed whenever a piece's worth
// has gathered; what is left when the stream finishes goes out with the server's completion.
// `file` (send_body's), `response` (the connection task's) and `compressor` (send_compressed's)
// all live in frames that await this coroutine.
boost::asio::awaitable<void> compress(OpenFile& file, HTTP::Response& response,
                                      Compressor& compressor) {
  std::string input(COPY_BUFFER, '\0');
  std::string output;
  Turns turns;
  for (;;) {
    auto got = file.read(input.data(), input.size());
    compressor.feed(std::string_view(input.data(), got), output, got == 0);
    if (!output.empty()) {
      response.write(output);
      output.clear();
    }
    if (got == 0) {
      co_return;
    }
    if (response.buffered().size() >= COPY_BUFFER) {
      co_await response.flush();
    }
    if (turns.due(got)) {
      co_await yield();
    }
  }
}

// A compressed answer's head goes out before anything is compressed: chunked, without a length,
// so a GET and a HEAD of one file get the same head whatever the compressed size. A HEAD ends
// there, without reading the file or starting a compressor. `context` belongs to the connection
// task and `file` to send_body's frame, both awaiting this coroutine; `encoding` is a literal.
boost::asio::awaitable<void> send_compressed(HTTP::Context& context, OpenFile& file,
                                             std::string_view encoding, int window_bits) {
  auto& response = context.response;
  response.headers().set("Content-Encoding", encoding);
  if (context.request.method == "HEAD") {
    co_await response.flush();
    co_return;
  }
  Compressor compressor(window_bits);
  if (window_bits > 15) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    compressor.set_gzip_header(
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  }
  co_await response.flush();
  co_await compress(file, response, compressor);
}

boost::asio::awaitable<void> gzip_encoding(HTTP::Context& context, OpenFile& file) {
  return send_compressed(context, file, "gzip", 15 + 16);
}

boost::asio::awaitable<void> deflate_endcoding(HTTP::Context& context, OpenFile& file) {
  return send_compressed(context, file, "deflate", -15);
}

bool compressible(const HTTP::Request& request, std::string_view word, bool gzip_enabled,
                  std::int64_t size, const std::string& path) {
  return request.headers.includes_word("Accept-Encoding", word) && gzip_enabled &&
         size > COMPRESSION_THRESHOLD && Support::MimeTypes::zip_types(path);
}

// `context` belongs to the connection task and `path` to send_file's frame, which awaits this.
boost::asio::awaitable<void> send_body(HTTP::Context& context, const std::string& path,
                                       bool gzip_enabled) {
  auto& request = context.request;
  auto& response = context.response;
  OpenFile file(path);
  if (next_multipart(request)) {
    co_await multipart(context, file);
  } else if (compressible(request, "gzip", gzip_enabled, file.size(), path)) {
    co_await gzip_encoding(context, file);
  } else if (compressible(request, "deflate", gzip_enabled, file.size(), path)) {
    co_await deflate_endcoding(context, file);
  } else {
    response.headers().set("Content-Length", std::to_string(file.size()));
    // The server announces the declared length for HEAD and sends no body bytes, so the file
    // need not be read.
    if (request.method != "HEAD") {
      co_await copy(file, response, file.size());
    }
  }
}

}  // namespace

boost::asio::awaitable<void> send_file(HTTP::Context& context, std::string path,
                                       bool gzip_enabled) {
  auto& response = context.response;
  const auto expanded = Helpers::expand_path(path);
  response.headers().set("Content-Type",
                         Support::MimeTypes::mime_type(Support::MimeTypes::extension_of(expanded)));
  add_response_headers(response);
  std::exception_ptr failure;
  try {
    co_await send_body(context, expanded, gzip_enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!response.headers_sent()) {
      for (auto name : OWN_HEADERS) {
        response.headers().erase(name);
      }
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace Weir::Extensions::Context
