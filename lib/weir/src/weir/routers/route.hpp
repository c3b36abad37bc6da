#pragma once
// A route: the method and path it serves, the handler (a controller) that serves it, the names
// of the pipelines whose pipes run first, and an optional action the HTTP router calls instead
// of the handler. A value, copied into the route tree and into lookup results; never changed.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"

namespace Weir::Handlers {
class Pipeline;
}

namespace Weir::Routers {

// The route's action; an empty function means the route has none.
using Override = std::function<boost::asio::awaitable<void>(HTTP::Context&)>;

struct Route {
  std::string method;                // "GET", "ALL", ...; empty for WebSocket routes
  std::string path;                  // radix key syntax: plain text, ":name", "*name"
  HTTP::Handler* handler = nullptr;  // not owned: the application owns every controller
  std::vector<std::string> via;      // pipeline names, in the order their pipes run
  Override override;

  // Only when `override` is set. The caller keeps the route (and so the action) alive until
  // the returned task has finished.
  boost::asio::awaitable<void> call_into_override(HTTP::Context& context) const;

  // Runs the pipes of the pipelines named in `via`, in order, on the context.
  boost::asio::awaitable<void> match_via_keyword(HTTP::Context& context,
                                                 Handlers::Pipeline& pipeline) const;
  boost::asio::awaitable<void> call_through_pipeline(HTTP::Context& context,
                                                     Handlers::Pipeline& pipeline) const;
};

}  // namespace Weir::Routers
