#pragma once
// A parsed request as handlers see it. The body is read on demand through the connection
// that owns the request (so "Expect: 100-continue" is answered only when it is first read).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/http/headers.hpp"

namespace HTTP {

// Reads the body of the current request on its connection; implemented by the server.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body: decompressed (gzip, deflate) and converted to UTF-8 when its charset is
  // another; fails with the read, inflate or conversion failure.
  virtual boost::asio::awaitable<std::string> read_all() = 0;
};

class Request {
 public:
  std::string method;  // as received
  std::string target;  // the request target as received
  std::string path;    // undecoded path of the target; "/" when empty or only white space
  std::string query;   // without "?"; empty when none
  std::string version = "HTTP/1.1";
  Headers headers;

  // True when the request carries a non-zero Content-Length or chunked transfer coding.
  bool has_body() const { return has_body_; }
  // The body, or nothing when the request has none. Read once; later calls give the same text.
  boost::asio::awaitable<std::optional<std::string>> read_body();
  // The same, handing the text over to its last reader: later reads give an empty text.
  boost::asio::awaitable<std::optional<std::string>> take_body();

  // Used by the server (and by tests that build requests by hand).
  void set_body_source(BodySource* source, bool has_body) {
    body_source_ = source;
    has_body_ = has_body;
  }
  void set_body(std::string body) {
    body_ = std::move(body);
    has_body_ = true;
  }

 private:
  BodySource* body_source_ = nullptr;  // owned by the connection task, outlives the request
  bool has_body_ = false;
  std::optional<std::string> body_;
};

}  // namespace HTTP
