/*
 * Builds the HTTP router's keys, looks a request up by its method and then by "ALL", and
 * dispatches to the route's action or handler.
 */
#include "weir/routers/http.hpp"

#include <memory>

#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"
#include "weir/parsers/parameter_box.hpp"

namespace Weir::Routers {

void Http::write_radix_path(std::string& out, std::string_view method,
                            std::string_view path) const {
  // Cleared first because Base::find_route writes into its reused key buffer; a GET route
  // "/users/:id" is stored as "/GET/users/:id".
  out.clear();
  out += '/';
  out += method;
  out += path;
}

Base::Lookup Http::find_request_route(const HTTP::Request& request) {
  const std::string_view path = request_path(request);
  Lookup found = find_route(request.method, path);
  if (!found->found()) {
    // A miss on the request's own method falls back to a route stored for "ALL" under the same
    // path.
    found = find_route("ALL", path);
  }
  return found;
}

boost::asio::awaitable<void> Http::call(HTTP::Context& context) {
  if (context.response.closed()) {
    co_return;
  }
  // Held for the whole call: the route's action lives in this result.
  const Lookup found = find_request_route(context.request);
  if (!found->found()) {
    throw Exceptions::NotFound();
  }
  auto& parameters = Context::of(context).parameters;
  // A parameter box set earlier on this context is kept; only a context without one gets this
  // route's values.
  if (!parameters) {
    parameters = std::make_shared<const Parsers::ParameterBox>(context.request, found->params());
  }
  const Route& route = found->payload();
  if (route.override) {
    co_await route.call_into_override(context);
  } else {
    co_await route.handler->call(context);
  }
}

}  // namespace Weir::Routers
