#include "weir/routers/route.hpp"

#include "weir/handlers/pipeline.hpp"

namespace Weir::Routers {

// Plain forwarders, returning the inner awaitable (see docs/design.md).
boost::asio::awaitable<void> Route::call_into_override(HTTP::Context& context) const {
  return override(context);
}

boost::asio::awaitable<void> Route::match_via_keyword(HTTP::Context& context,
                                                      Handlers::Pipeline& pipeline) const {
  return call_through_pipeline(context, pipeline);
}

boost::asio::awaitable<void> Route::call_through_pipeline(HTTP::Context& context,
                                                          Handlers::Pipeline& pipeline) const {
  // Our own hold on the list: the cache may change while a pipe waits.
  const auto pipes = pipeline.get(via);
  // Pipes run one after another whatever the previous one did, a closed response included.
  for (HTTP::Handler* pipe : *pipes) {
    co_await pipe->call(context);
  }
}

}  // namespace Weir::Routers
