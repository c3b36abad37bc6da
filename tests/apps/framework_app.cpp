// A small application on the framework, started the way the gateway starts: SIGINT and SIGTERM
// trapped with the "Stopping" handlers, then the application built and run, a start-up failure
// ending in the top-level report. Black-box tests drive it.
//
//   framework_app [-i HOST] [-p PORT] [-e ENVIRONMENT] [--log-requests]
//
// GET /hello answers "hello"; --log-requests puts the request-log handler in the chain.

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "server/startup.hpp"
#include "weir/application.hpp"
#include "weir/controllers/http.hpp"
#include "weir/handlers/log.hpp"

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  std::int32_t port = 8080;
  std::string environment = "production";
  bool log_requests = false;
};

class Hello : public Weir::Controllers::Http {
 public:
  boost::asio::awaitable<void> get(HTTP::Context& context) override {
    context.response.write("hello");
    co_return;
  }
};

class FrameworkApp : public Weir::Application {
 public:
  explicit FrameworkApp(const Settings& settings)
      : Application(settings.environment, settings.log_requests) {
    if (settings.log_requests) {
      set_extra_handler(std::make_unique<Weir::Handlers::Log>());
    }
    Hello& hello = own(std::make_unique<Hello>());
    with_prefix("/", [&] { http_route("get", "/hello", hello); });
  }
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "framework_app: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

Settings read_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--log-requests") {
      settings.log_requests = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage("a value is missing");
    }
    const std::string value = argv[++i];
    if (arg == "-i") {
      settings.host = value;
    } else if (arg == "-p") {
      settings.port = std::stoi(value);
    } else if (arg == "-e") {
      settings.environment = value;
    } else {
      usage("unknown option");
    }
  }
  return settings;
}

boost::asio::awaitable<void> serve(Settings settings) {
  FrameworkApp app(settings);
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
  boost::asio::co_spawn(Runtime::context(), serve(settings), [](std::exception_ptr failure) {
    if (failure) {
      report_failure(failure);
    }
    Runtime::exit(0);
  });
  Runtime::run();
  Runtime::exit(0);
}
