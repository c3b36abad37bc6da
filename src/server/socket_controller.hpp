#pragma once
// The tunnel endpoint at "/socket". For each tunnel connection it creates the tunnel's message
// channel, starts the sender task, registers the channel under the tunnel name, tells the client
// its name, hands every `Response` the client sends to the relay waiting for it, and
// unregisters the tunnel when the connection ends, whichever way it ends.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/websocket.hpp"
#include "server/message_channel.hpp"
#include "weir/controllers/websocket.hpp"

// Starts the tunnel's sender task, which writes every message taken from `channel` to the
// connection as one text frame; returns at once. The task ends when the channel is closed or a
// write fails.
void channel_to_socket(std::shared_ptr<HTTP::WebSocket::Connection> connection,
                       std::shared_ptr<MessageChannel> channel);

class SocketController : public Weir::Controllers::WebSocket {
 public:
  // How many names a connection draws before it gives up on a table full of taken names.
  static constexpr int NAME_TRIES = 16;

  // The names a connection draws again: SocketNamePipe's.
  static std::function<std::string()> default_draw();

  // The one created at start-up besides the route's own; nothing uses it.
  static SocketController* instance;

  // `draw_name` gives a new name when the one a connection came with is taken; `limits` bound
  // how long a tunnel whose peer takes nothing, or has vanished, is held.
  explicit SocketController(std::function<std::string()> draw_name = default_draw(),
                            HTTP::WebSocket::Limits limits = {});

  boost::asio::awaitable<void> on_open(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection) override;
  boost::asio::awaitable<void> on_message(HTTP::Context& context,
                                          std::shared_ptr<HTTP::WebSocket::Connection> connection,
                                          std::string text) override;
  boost::asio::awaitable<void> on_ping(HTTP::Context& context,
                                       std::shared_ptr<HTTP::WebSocket::Connection> connection,
                                       std::string payload) override;
  boost::asio::awaitable<void> on_close(HTTP::Context& context,
                                        std::shared_ptr<HTTP::WebSocket::Connection> connection,
                                        int code, std::string text) override;
  boost::asio::awaitable<void> on_finished(
      HTTP::Context& context, std::shared_ptr<HTTP::WebSocket::Connection> connection) override;

 private:
  // What one open connection holds. Keyed by the connection's request context, which lives as
  // long as the connection; touched only between suspension points.
  struct Tunnel {
    std::shared_ptr<MessageChannel> channel;
    bool registered = false;  // this connection owns the name in the registry
  };

  std::function<std::string()> draw_name_;
  std::unordered_map<const HTTP::Context*, Tunnel> tunnels_;
};
