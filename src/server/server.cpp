/*
 * Brings up the runtime, the framework's tables, the request-id generator and the registry task,
 * reads the configuration, then spawns the serving coroutine and runs the runtime's context. A
 * failure in serving or in start-up goes to Runtime::report_failure.
 */
#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <memory>

#include "backtracer/backtracer.hpp"
#include "platform/runtime.hpp"
#include "server/proxy_controller.hpp"
#include "server/socket_controller.hpp"
#include "server/startup.hpp"
#include "server/state.hpp"
#include "server/tunnel_application.hpp"
#include "uuix.hpp"
#include "weir/handlers/pipeline.hpp"
#include "weir/support/mime_types.hpp"

namespace {

// Serves until the application stops listening, then ends the process with status 0.
boost::asio::awaitable<void> serve(StartupOptions options) {
  // These are statics, so each controller outlives serve's frame and the pointer stored in
  // instance stays valid.
  static ProxyController proxy;
  ProxyController::instance = &proxy;
  static SocketController socket;
  SocketController::instance = &socket;

  static TunnelApplication application;
  application.set_host(options.ip);
  application.set_port(options.port);
  co_await application.run();
}

}  // namespace

int program_main(int argc, char** argv) {
  try {
    Runtime::initialize();
    // The framework's tables, then the request-id generator's, then the registry.
    Backtracer::initialize();
    Weir::Support::MimeTypes::initialize();
    UUIX::initialize();
    State::start();

    const StartupOptions options = startup(argc, argv);

    // The handler runs however serve ends, and a failure is reported before the process exits.
    boost::asio::co_spawn(Runtime::context(), serve(options), [](std::exception_ptr failure) {
      if (failure) {
        Runtime::report_failure(failure);
      }
      Runtime::exit(0);
    });
    Runtime::run();
  } catch (...) {
    Runtime::report_failure(std::current_exception());
  }
  return 0;
}
