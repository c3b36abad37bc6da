/*
 * Each named pipeline is an ordered vector of borrowed handlers. get flattens a route's list of
 * pipeline names into one vector and memoises it in the static CACHED_PIPES, keyed by that exact
 * list. call asks the WebSocket router first, then the HTTP router, stores the route's parameters
 * on the context, and lets the route's payload run its pipes through this object before the
 * request goes on to the next handler.
 */
#include "weir/handlers/pipeline.hpp"

#include <utility>

#include "platform/http/headers.hpp"
#include "weir/extensions/context.hpp"
#include "weir/parsers/parameter_box.hpp"

namespace Weir::Handlers {

Pipeline::Pipeline(Routers::Http& http_router, Routers::WebSocket& websocket_router)
    : http_router_(http_router), websocket_router_(websocket_router) {}

// Because the cache is static, destroying any Pipeline empties every cached list, including lists
// built by another Pipeline.
Pipeline::~Pipeline() { clear_cached_pipes(); }

void Pipeline::add_pipe(const std::string& name, HTTP::Handler& pipe) {
  auto it = pipelines_.find(name);
  if (it == pipelines_.end()) {
    pipelines_.emplace(name, Pipes{&pipe});
    return;
  }
  Pipes& pipes = it->second;
  // back() is valid because a declared pipeline is never empty: its first pipe creates it.
  pipes.back()->set_next(&pipe);
  pipes.push_back(&pipe);
}

std::shared_ptr<const Pipeline::Pipes> Pipeline::get(const std::vector<std::string>& via) {
  // The key is the whole ordered list, so {"a","b"} and {"b","a"} are cached separately. A cached
  // list is returned as it stands, even if pipes were added to one of its pipelines since.
  if (const auto it = CACHED_PIPES.find(via); it != CACHED_PIPES.end()) {
    return it->second;
  }
  Pipes pipes;
  for (const std::string& name : via) {
    const auto found = pipelines_.find(name);
    if (found == pipelines_.end()) {
      throw HTTP::KeyError("key not found: " + name);
    }
    pipes.insert(pipes.end(), found->second.begin(), found->second.end());
  }
  auto shared = std::make_shared<const Pipes>(std::move(pipes));
  CACHED_PIPES.emplace(via, shared);
  return shared;
}

Routers::Base::Lookup Pipeline::match_via_websocket(const HTTP::Context& context) {
  return websocket_router_.find_upgrade_route(context);
}

Routers::Base::Lookup Pipeline::match_via_http(const HTTP::Context& context) {
  return http_router_.find_request_route(context.request);
}

boost::asio::awaitable<void> Pipeline::call(HTTP::Context& context) {
  // The lookups are plain calls that never suspend (see docs/design.md).
  auto found = match_via_websocket(context);
  if (!found->found()) {
    found = match_via_http(context);
  }
  if (found->found()) {
    // Parameters are stored before the pipes run, so pipes can read them. When no route is found,
    // nothing is stored and no pipe runs, but the request still passes on.
    Context::of(context).parameters =
        std::make_shared<const Parsers::ParameterBox>(context.request, found->params());
    co_await found->payload().match_via_keyword(context, *this);
  }
  co_await call_next(context);
}

}  // namespace Weir::Handlers
