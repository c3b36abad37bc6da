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

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "server/startup.hpp"
#include "weir/application.hpp"
#include "weir/controllers/websocket.hpp"

namespace {

namespace asio = boost::asio;
using Conn = std::shared_ptr<HTTP::WebSocket::Connection>;

struct Settings {
  std::string host = "127.0.0.1";
  std::int32_t port = 8080;
};

std::string shown(const std::string& text) {
  return text.size() <= 64 ? text : fmt::format("<{} bytes>", text.size());
}

class Echo : public Weir::Controllers::WebSocket {
 public:
  asio::awaitable<void> on_open(HTTP::Context& context, Conn connection) override {
    context.set_name(fmt::format("c{}", ++connections_));
    co_await tell(context, connection, "open:" + context.name(), "open");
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
    co_await Log::top().info(fmt::format("ws {} {}", context.name(), event));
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
    Echo& echo = own(std::make_unique<Echo>());
    with_prefix("/echo", [&] { websocket_route("/", echo); });
  }
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "ws_echo_app: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

Settings read_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      usage("a value is missing");
    }
    const std::string value = argv[++i];
    if (arg == "-i") {
      settings.host = value;
    } else if (arg == "-p") {
      settings.port = std::stoi(value);
    } else {
      usage("unknown option");
    }
  }
  return settings;
}

asio::awaitable<void> serve(Settings settings) {
  EchoApp app;
  app.set_host(settings.host);
  app.set_port(settings.port);
  co_await app.run();
}

}  // namespace

int main(int argc, char** argv) {
  Runtime::initialize();
  const Settings settings = read_arguments(argc, argv);
  Runtime::trap(SIGINT, sigint_handler);
  Runtime::trap(SIGTERM, sigterm_handler);
  asio::co_spawn(Runtime::context(), serve(settings), [](std::exception_ptr failure) {
    if (failure) {
      report_failure(failure);
    }
    Runtime::exit(0);
  });
  Runtime::run();
  Runtime::exit(0);
}
