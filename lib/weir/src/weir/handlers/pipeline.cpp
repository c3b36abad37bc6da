#include "weir/handlers/pipeline.hpp"

#include <utility>

#include "platform/http/headers.hpp"
#include "weir/parsers/parameter_box.hpp"

namespace Weir::Handlers {

Pipeline::Pipeline(Routers::Http& http_router, Routers::WebSocket& websocket_router)
    : http_router_(http_router), websocket_router_(websocket_router) {}

Pipeline::~Pipeline() { clear_cached_pipes(); }

void Pipeline::add_pipe(const std::string& name, HTTP::Handler& pipe) {
  auto it = pipelines_.find(name);
  if (it == pipelines_.end()) {
    pipelines_.emplace(name, Pipes{&pipe});
    return;
  }
  Pipes& pipes = it->second;
  pipes.back()->set_next(&pipe);
  pipes.push_back(&pipe);
}

std::shared_ptr<const Pipeline::Pipes> Pipeline::get(const std::vector<std::string>& via) {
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

boost::asio::awaitable<bool> Pipeline::match_via_websocket(HTTP::Context& context) {
  const auto found = websocket_router_.find_route("", Routers::Base::request_path(context.request));
  if (!found->found() || !Routers::WebSocket::websocket_upgrade_request(context)) {
    co_return false;
  }
  context.parameters =
      std::make_shared<const Parsers::ParameterBox>(context.request, found->params());
  co_await found->payload().match_via_keyword(context, *this);
  co_return true;
}

boost::asio::awaitable<void> Pipeline::match_via_http(HTTP::Context& context) {
  const auto found = http_router_.find_request_route(context.request);
  if (!found->found()) {
    co_return;
  }
  context.parameters =
      std::make_shared<const Parsers::ParameterBox>(context.request, found->params());
  co_await found->payload().match_via_keyword(context, *this);
}

boost::asio::awaitable<void> Pipeline::call(HTTP::Context& context) {
  // Named first: g++ 12 miscompiles a co_await inside an if condition (the frame loses the
  // reference parameters).
  const bool websocket_route = co_await match_via_websocket(context);
  if (!websocket_route) {
    co_await match_via_http(context);
  }
  co_await call_next(context);
}

}  // namespace Weir::Handlers
