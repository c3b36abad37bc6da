#pragma once
// Framing of requests from bytes already received, one request at a time, without touching a
// socket: the server feeds it what it read, and so does the fuzzer. Beast's parser checks the
// syntax (RFC 9112); the limits on the request line, the header block, a chunk's size line and
// the trailer section are checked here first, on the raw bytes, so each gets its own answer and
// the bytes left unconsumed between reads stay within those limits.

// g++ 12 with the sanitizers sees Beast's optional content length as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http_body.hpp"
#include "platform/http/request.hpp"
#include "platform/http/server.hpp"

namespace HTTP::detail {

struct HeadResult {
  enum class Kind { NeedMore, Complete, Refused };
  Kind kind = Kind::NeedMore;
  // Bytes to drop from the front of the input: the head when complete, empty lines before
  // a request line otherwise.
  std::size_t consumed = 0;
  int status = 0;  // the answer when refused: 400, 413, 414, 431 or 501
};

// A chunked body whose framing is broken, or whose size line or trailer section is over its
// bound; the server answers it as it does a refused head (RequestReader::refusal).
class BadFraming : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a request target into its undecoded path ("/" when empty) and its query.
void split_target(std::string_view target, std::string& path, std::string& query);

// Reads the requests of one connection, one at a time; restart readies it for the next.
class RequestReader {
 public:
  explicit RequestReader(const Limits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Ready for the next request on the connection, as if new, reusing the parser's block.
  void restart();

  // Looks for a whole head at the start of `input` (everything buffered, so limits can be
  // checked before the head is complete) and fills `request` when it is there.
  HeadResult read_head(std::string_view input, Request& request);

  bool has_body() const { return has_body_; }
  bool keep_alive() const;
  bool http10() const { return http10_; }
  bool expects_continue() const { return expects_continue_; }
  bool body_done() const;
  bool failed() const { return static_cast<bool>(failure_); }
  // The answer a failed body gets whatever the handlers made of it: 400 or 431 for its framing,
  // 413 for its size; 0 when its content failed (corrupt compressed data, an unknown charset)
  // or nothing did.
  int refusal() const { return refusal_; }
  // Bytes of a declared Content-Length not yet read; nothing for a chunked body.
  std::optional<std::uint64_t> remaining() const;

  // Feeds body bytes from the front of `input`; returns how many were used. When the body is
  // complete the decoded text is ready for take_body. Fails (and stays failed) on a framing
  // error (BadFraming, a size line or trailer section over its bound included), corrupt
  // compressed data, an unknown charset or a body over the bound.
  std::size_t read_body(std::string_view input);
  // The same without keeping the bytes: for a body no handler read.
  std::size_t skip_body(std::string_view input);
  std::string take_body();

 private:
  class Parser;

  std::size_t feed(std::string_view input);
  // What the bytes where a chunk's framing starts hold: a refusal, or once they are all there
  // the size of its head (the size line, or the last chunk with its trailer section).
  struct ChunkHead {
    int refusal = 0;
    const char* why = nullptr;  // with a refusal
    std::size_t size = 0;       // 0: not all there yet, and within the bounds so far
  };
  std::size_t skip_empty_lines(std::string_view input);
  HeadResult measure_head(std::string_view view);
  HeadResult parse_head(std::string_view head, Request& request);
  void read_body_fields(Request& request);
  ChunkHead check_chunk_header(std::string_view input);
  [[noreturn]] void fail(std::exception_ptr failure, int refusal);
  void set_limits();

  Limits limits_;
  std::unique_ptr<Parser> parser_;
  std::size_t line_scan_ = 0;  // where the search for the end of the request line resumes
  std::size_t head_scan_ = 0;  // where the search for the end of the head resumes
  // Where the searches in the current chunk's framing resume (its size line, after it the
  // trailer section), so a head that arrives a byte at a time is not searched again each time.
  std::size_t chunk_line_scan_ = 0;
  std::size_t trailer_scan_ = 0;
  bool has_body_ = false;
  bool http10_ = false;
  bool expects_continue_ = false;
  int refusal_ = 0;
  ContentCoding coding_ = ContentCoding::Identity;
  std::string charset_;
  std::exception_ptr failure_;
};

}  // namespace HTTP::detail
