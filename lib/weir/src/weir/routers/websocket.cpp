#include "weir/routers/websocket.hpp"

#include <memory>

#include "platform/ascii.hpp"
#include "weir/extensions/context.hpp"
#include "weir/parsers/parameter_box.hpp"

namespace Weir::Routers {

void WebSocket::write_radix_path(std::string& out, std::string_view /*method*/,
                                 std::string_view path) const {
  out.clear();
  out += "/ws";
  out += path;
}

bool WebSocket::websocket_upgrade_request(const HTTP::Context& context) {
  const HTTP::Headers& headers = context.request.headers;
  // Several "Upgrade" lines join with ",", so they never read as the single token.
  const auto upgrade = headers.get_opt("Upgrade");
  if (!upgrade || !ASCII::iequals(*upgrade, "websocket")) {
    return false;
  }
  return headers.includes_word("Connection", "upgrade");
}

namespace {

// Holds the lookup while the route's handler runs: the handler lives in the result.
boost::asio::awaitable<void> serve_route(HTTP::Context& context, WebSocket::Lookup found) {
  auto& parameters = Context::of(context).parameters;
  if (!parameters) {
    parameters = std::make_shared<const Parsers::ParameterBox>(context.request, found->params());
  }
  co_await found->payload().handler->call(context);
}

}  // namespace

// Not a coroutine: a request that is no upgrade goes on down the chain through a plain
// pass-through (see docs/design.md), and an upgrade's lookup goes to serve_route by value.
boost::asio::awaitable<void> WebSocket::call(HTTP::Context& context) {
  Lookup found = find_upgrade_route(context);
  if (!found->found()) {
    return call_next(context);
  }
  return serve_route(context, std::move(found));
}

WebSocket::Lookup WebSocket::find_upgrade_route(const HTTP::Context& context) {
  Lookup found = find_route("", request_path(context.request));
  if (found->found() && !websocket_upgrade_request(context)) {
    return miss();
  }
  return found;
}

}  // namespace Weir::Routers
