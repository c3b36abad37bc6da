#pragma once
// Decoding of a request body as its bytes arrive: gzip or DEFLATE inflation, then conversion
// of a named charset to UTF-8 with invalid sequences skipped. Both stages stop at a bound on
// the size they produce, so a small compressed body cannot grow without limit in memory.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace HTTP::detail {

// The body, or what it inflates to, is larger than the server accepts.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("Request body too large") {}
};

enum class ContentCoding { Identity, Gzip, Deflate };

// "gzip" and "deflate" (ASCII case ignored, white space around trimmed); anything else is
// left alone.
ContentCoding content_coding_of(std::string_view content_encoding);

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);

// True when a body in this charset is delivered as received.
bool is_utf8_charset(std::string_view charset);

class BodyDecoder {
 public:
  // `charset` empty or UTF-8: no conversion. Fails at construction for a charset that cannot
  // be converted.
  BodyDecoder(ContentCoding coding, std::string_view charset, std::size_t limit);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Fails with BodyTooLarge, or with std::runtime_error on corrupt compressed data.
  void feed(std::string_view bytes);
  // After the last bytes: checks that a compressed stream ended and returns the body.
  std::string finish();

 private:
  struct Inflater;
  struct Converter;

  void produce(const char* data, std::size_t size);
  void append(const char* data, std::size_t size);

  std::size_t limit_;
  std::size_t inflated_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<Converter> converter_;
  std::string body_;
};

}  // namespace HTTP::detail
