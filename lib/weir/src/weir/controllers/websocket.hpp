#pragma once
// The base of WebSocket endpoints. `call` is the server side of the opening handshake; the
// upgrade procedure it registers runs `run`, the receive loop, in the connection's task once
// the handler chain is done with the request. One controller serves every connection of its
// route and is only read: the receive buffer, the message accumulator and the control-frame
// payload belong to each connection's loop. Subclasses override the hooks. Once the loop knows
// the connection is over, `on_finished` runs before any close frame is attempted, so whatever
// waits on the connection learns of it even while a write to the peer is stuck.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/websocket.hpp"

namespace Weir::Controllers {

class WebSocket : public HTTP::Handler {
 public:
  // Payload is read in chunks of at most this many bytes, each into the receive buffer: room at
  // the end of the message accumulator, taken as the chunk comes.
  static constexpr std::size_t RECEIVE_BUFFER_SIZE = 4096;
  // A data message growing past this is ended: the connection is closed with 1009.
  static constexpr std::size_t MAX_MESSAGE_SIZE = 16 * 1024 * 1024;
  // The accumulator keeps its room after a message up to this size; a larger message takes the
  // accumulator's memory with it.
  static constexpr std::size_t KEPT_MESSAGE_ROOM = 64 * 1024;
  // What on_close receives after a failed receive, with an empty text: RFC 6455's code for a
  // connection that ended without a close frame.
  static constexpr int FAILED_RECEIVE_CODE = 1006;

  // `limits` bound every connection of the route (see HTTP::WebSocket::Limits).
  explicit WebSocket(HTTP::WebSocket::Limits limits = {});
  const HTTP::WebSocket::Limits& limits() const { return limits_; }

  // The handshake. Never calls the next handler.
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // The same upgrade test as the WebSocket router's.
  static bool websocket_upgrade_request(const HTTP::Context& context);

  // The receive loop over an upgraded connection, then on_finished; the connection is closed
  // when it returns. `context` is the upgrade request's, kept alive by the connection's task for
  // as long as the loop runs.
  boost::asio::awaitable<void> run(HTTP::Context& context,
                                   std::shared_ptr<HTTP::WebSocket::Connection> connection);

  // Hooks; the base bodies do nothing.
  virtual boost::asio::awaitable<void> on_open(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection);
  virtual boost::asio::awaitable<void> on_ping(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection,
      std::string payload);
  virtual boost::asio::awaitable<void> on_pong(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection,
      std::string payload);
  virtual boost::asio::awaitable<void> on_message(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection,
      std::string message);
  virtual boost::asio::awaitable<void> on_binary(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection,
      std::string message);
  virtual boost::asio::awaitable<void> on_close(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection, int code,
      std::string text);
  // Called exactly once after the loop, however it ended (close frame, failed receive, a
  // failing hook, a rejected close code, an oversized message), so that a subclass can release
  // what the connection held; before the echo of a close frame or the 1009 close is sent. A
  // failure of the loop, or of that close, propagates after it.
  virtual boost::asio::awaitable<void> on_finished(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection);

 private:
  HTTP::WebSocket::Limits limits_;
};

}  // namespace Weir::Controllers
