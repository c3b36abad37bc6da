// A WebSocket endpoint on the framework whose hooks tell what they saw, for black-box tests.
//
//   ws_echo_app [-i HOST] [-p PORT]
//
// The route is "/echo/". Each connection gets an id ("c1", "c2", ...). Every hook call is
// logged at info as "ws <id> <event>", and, while the connection is open, answered with a text
// frame: "open:<id>", "message:<text>", "binary:<size>", "ping:<payload>", "pong:<payload>",
// "close:<code>:<text>". The final hook logs "ws <id> finished" and sends nothing. The text
// message "fail" makes on_message raise.

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "app_start.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "weir/application.hpp"
#include "weir/controllers/websocket.hpp"
#include "weir/extensions/context.hpp"

namespace {

namespace asio = boost::asio;
using Conn = std::shared_ptr<HTTP::WebSocket::Connection>;

std::string shown(const std::string& text) {
  return text.size() <= 64 ? text : fmt::format("<{} bytes>", text.size());
}

// The echo's own field beside the framework's: the connection's name, which every log line of
// the connection carries.
struct EchoContext : Weir::Context {
  using Weir::Context::Context;
  std::string name;
};

class Echo : public Weir::Controllers::WebSocket {
 public:
  asio::awaitable<void> on_open(HTTP::Context& context, Conn connection) override {
    auto& named = static_cast<EchoContext&>(context);
    named.name = fmt::format("c{}", ++connections_);
    co_await tell(context, connection, "open:" + named.name, "open");
  }

  asio::awaitable<void> on_message(HTTP::Context& context, Conn connection,
                                   std::string message) override {
    if (message == "fail") {
      co_await note(context, "message:fail");
      throw std::runtime_error("on_message failed on purpose");
    }
    co_await tell(context, connection, "message:" + message, "message:" + shown(message));
  }

  asio::awaitable<void> on_binary(HTTP::Context& context, Conn connection,
                                  std::string message) override {
    const std::string event = fmt::format("binary:{}", message.size());
    co_await tell(context, connection, event, event);
  }

  asio::awaitable<void> on_ping(HTTP::Context& context, Conn connection,
                                std::string payload) override {
    co_await tell(context, connection, "ping:" + payload, "ping:" + payload);
  }

  asio::awaitable<void> on_pong(HTTP::Context& context, Conn connection,
                                std::string payload) override {
    co_await tell(context, connection, "pong:" + payload, "pong:" + payload);
  }

  asio::awaitable<void> on_close(HTTP::Context& context, Conn connection, int code,
                                 std::string text) override {
    const std::string event = fmt::format("close:{}:{}", code, text);
    co_await tell(context, connection, event, event);
  }

  asio::awaitable<void> on_finished(HTTP::Context& context, Conn) override {
    co_await note(context, "finished");
  }

 private:
  static asio::awaitable<void> note(HTTP::Context& context, std::string event) {
    co_await Log::top().info(
        fmt::format("ws {} {}", static_cast<EchoContext&>(context).name, event));
  }

  // Logs the event, then sends the frame; a connection the peer has dropped only loses it.
  static asio::awaitable<void> tell(HTTP::Context& context, Conn connection, std::string frame,
                                    std::string event) {
    co_await note(context, std::move(event));
    if (connection->closed()) {
      co_return;
    }
    try {
      co_await connection->send(HTTP::WebSocket::Opcode::Text, frame);
    } catch (const boost::system::system_error&) {
    }
  }

  int connections_ = 0;
};

class EchoApp : public Weir::Application {
 public:
  EchoApp() : Application("production") {
    use_context<EchoContext>();
    Echo& echo = own(std::make_unique<Echo>());
    with_prefix("/echo", [&] { websocket_route("/", echo); });
  }
};

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a tool's start-up failure ends in terminate
int main(int argc, char** argv) {
  Runtime::initialize();
  const auto address = test_apps::read_arguments(argc, argv, "ws_echo_app");
  test_apps::run_like_the_gateway(address, [] { return EchoApp(); });
}
