/*
 * Builds the gateway application: two pipelines the application owns, the relay routes under "/"
 * behind the proxy pipeline, and the WebSocket tunnel endpoint under "/socket" behind its own
 * pipeline.
 */
#include "server/tunnel_application.hpp"

#include <memory>

#include "server/gateway_context.hpp"
#include "server/pipes.hpp"
#include "server/proxy_controller.hpp"
#include "server/socket_controller.hpp"

namespace {

// Hands back the relay itself: a plain pass-through (see docs/design.md).
boost::asio::awaitable<void> relay_action(HTTP::Context& context) {
  return ProxyController::instance->relay(context);
}

}  // namespace

TunnelApplication::TunnelApplication() : Weir::Application("production", false) {
  use_context<GatewayContext>();
  define_pipeline("proxy", {&own(std::make_unique<HostNamePipe>())});
  define_pipeline("socket", {&own(std::make_unique<SocketNamePipe>())});

  with_prefix("/", [this] {
    use_pipeline("proxy");
    for (const char* method : {"get", "post", "put", "delete", "patch", "head", "options"}) {
      http_route(method, "/*", *ProxyController::instance, relay_action);
    }
  });
  with_prefix("/socket", [this] {
    use_pipeline("socket");
    websocket_route("/", own(std::make_unique<SocketController>()));
  });
}
