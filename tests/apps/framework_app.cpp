// A small application on the framework, started the way the gateway starts: SIGINT and SIGTERM
// trapped with the "Stopping" handlers, then the application built and run, a start-up failure
// ending in the top-level report. Black-box tests drive it.
//
//   framework_app [-i HOST] [-p PORT] [-e ENVIRONMENT] [--log-requests]
//
// GET /hello answers "hello"; --log-requests puts the request-log handler in the chain.

#include <memory>
#include <string>

#include "app_start.hpp"
#include "platform/runtime.hpp"
#include "weir/application.hpp"
#include "weir/controllers/http.hpp"
#include "weir/handlers/log.hpp"

namespace {

struct Settings {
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

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a tool's start-up failure ends in terminate
int main(int argc, char** argv) {
  Runtime::initialize();
  Settings settings;
  const auto address = test_apps::read_arguments(
      argc, argv, "framework_app",
      {{"--log-requests", [&](std::string) { settings.log_requests = true; }, true},
       {"-e", [&](std::string value) { settings.environment = std::move(value); }}});
  test_apps::run_like_the_gateway(address, [settings] { return FrameworkApp(settings); });
}
