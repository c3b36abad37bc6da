#pragma once
// The response a handler writes. Writes go to a buffer; the status and headers go out with the
// first flush. A response complete before any flush is sent with Content-Length, any other one
// with chunked transfer coding. The server completes every response after the handler chain.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/headers.hpp"

namespace HTTP {

// The connection handed to an upgrade procedure: the socket and any bytes the server had
// already read past the request head (a client may send its first frame right away).
struct RawConnection {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

using UpgradeProcedure = std::function<boost::asio::awaitable<void>(RawConnection)>;

// Where a response's bytes go; implemented by the server's connection.
class ResponseOutput {
 public:
  virtual ~ResponseOutput() = default;
  virtual boost::asio::awaitable<void> write(std::string_view bytes) = 0;
};

class Response {
 public:
  Response() = default;
  // `output` is owned by the connection task and outlives the response; `head_only` marks the
  // answer to a HEAD request (its body bytes never reach the wire).
  Response(ResponseOutput* output, bool head_only, bool keep_alive)
      : output_(output), head_only_(head_only), keep_alive_(keep_alive) {}

  int status() const { return status_; }
  // Accepts 100 to 999: else std::invalid_argument "Invalid HTTP status code: <code>".
  // Fails with "Closed stream" once closed and "Headers already sent" once the head is out.
  void set_status(int code);

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Appends to the body buffer; "Closed stream" once closed.
  void write(std::string_view bytes);
  const std::string& buffered() const { return buffer_; }

  // Sends the head (chunked) if not sent yet, then what is buffered as one chunk.
  boost::asio::awaitable<void> flush();

  // Marks the response complete; the server sends what is left when the chain returns.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  bool headers_sent() const { return headers_sent_; }

  // The status answer: resets status, headers and buffer, sets the code, "Content-Type"
  // "text/plain", writes "<code> <reason>\n" and closes.
  void respond_with_status(int code);

  // Writes the head at once and registers the procedure the server runs on the raw connection
  // once the handler chain has finished with the request.
  boost::asio::awaitable<void> upgrade(UpgradeProcedure procedure);
  bool upgraded() const { return static_cast<bool>(upgrade_); }
  UpgradeProcedure take_upgrade() { return std::move(upgrade_); }

  // Server side: sends whatever is left (head with Content-Length, or the last chunk).
  boost::asio::awaitable<void> finish();
  bool keep_alive() const { return keep_alive_; }
  void set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }

  // The reason phrase of a status ("Not Found"); empty for codes without one.
  static std::string_view reason_phrase(int code);

 private:
  std::string head(bool chunked) const;

  ResponseOutput* output_ = nullptr;  // null for responses built in tests: flush only marks sent
  bool head_only_ = false;
  bool keep_alive_ = true;
  int status_ = 200;
  Headers headers_;
  std::string buffer_;
  bool closed_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  UpgradeProcedure upgrade_;
};

}  // namespace HTTP
