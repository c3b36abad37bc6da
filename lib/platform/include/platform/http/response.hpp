#pragma once
// The response a handler writes. Writes go to a buffer; the status and headers go out with the
// first flush. A response complete before any flush is sent with Content-Length, any other one
// with chunked transfer coding. The server completes every response after the handler chain.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  // Several pieces in order (a head and its body); the server sends them in one gathered write.
  virtual boost::asio::awaitable<void> write_all(std::span<const std::string_view> pieces) {
    for (const auto piece : pieces) {
      co_await write(piece);
    }
  }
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
  // The same, taking the text over when nothing is buffered yet: a large body is not copied.
  void write(std::string&& bytes);
  void write(const char* bytes) { write(std::string_view(bytes)); }
  const std::string& buffered() const { return buffer_; }

  // Sends the head if not sent yet (chunked, unless a Content-Length was set: then the body
  // goes out as is, cut at that length), then what is buffered as one chunk.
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
  // An HTTP/1.0 client: it knows no chunked coding, so a body streamed before it is complete
  // ends with the connection, and a kept-alive connection is announced in the head.
  void set_http10(bool http10) { http10_ = http10; }

  // The reason phrase of a status ("Not Found"); empty for codes without one.
  static std::string_view reason_phrase(int code);

 private:
  // How the body of a response is delimited on the wire.
  enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose, Upgrade };

  void check_open() const;
  bool bodiless_status() const { return status_ < 200 || status_ == 204 || status_ == 304; }
  std::optional<std::uint64_t> declared_length() const;
  std::string head(Framing framing, std::uint64_t length);
  boost::asio::awaitable<void> send_streamed(std::string head, bool last);

  ResponseOutput* output_ = nullptr;  // null for responses built in tests: flush only marks sent
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  int status_ = 200;
  Headers headers_;
  std::string buffer_;
  bool closed_ = false;
  bool headers_sent_ = false;
  bool finished_ = false;
  Framing framing_ = Framing::None;  // chosen when the head goes out
  std::uint64_t remaining_ = 0;      // of a declared Content-Length being streamed
  UpgradeProcedure upgrade_;
};

}  // namespace HTTP
