// Route lookups (cache hit, cache miss, bare tree walk) and one request through the framework's
// four-handler chain: exception handler, pipeline handler, WebSocket router, HTTP router.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "weir/extensions/context.hpp"
#include "weir/handlers/exception.hpp"
#include "weir/handlers/pipeline.hpp"
#include "weir/routers/http.hpp"
#include "weir/routers/websocket.hpp"

namespace {

class Empty : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context&) override { co_return; }
};

const std::vector<std::string> METHODS = {"GET",   "POST", "PUT",    "DELETE",
                                          "PATCH", "HEAD", "OPTIONS"};

// The gateway's arrangement of routes and pipelines, with handlers that do nothing.
struct Chain {
  Chain() {
    pipeline.add_pipe("proxy", pipe);
    pipeline.add_pipe("socket", pipe);
    for (const auto& method : METHODS) {
      http.add_route(method, "/*", &controller, {"proxy"});
    }
    websocket.add_route("", "/socket/", &controller, {"socket"});
    exception.set_next(&pipeline);
    pipeline.set_next(&websocket);
    websocket.set_next(&http);
  }

  Empty pipe;
  Empty controller;
  Weir::Routers::Http http;
  Weir::Routers::WebSocket websocket;
  Weir::Handlers::Pipeline pipeline{http, websocket};
  Weir::Handlers::Exception exception{"production"};
};

std::vector<std::string> distinct_paths(std::size_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back("/api/v1/items/" + std::to_string(i) + "/detail");
  }
  return paths;
}

void BM_FindRouteCacheHit(benchmark::State& state) {
  Chain chain;
  chain.http.find_route("GET", "/api/v1/items/42/detail");
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.http.find_route("GET", "/api/v1/items/42/detail"));
  }
}
BENCHMARK(BM_FindRouteCacheHit);

// Twice the cache bound of distinct keys in turn: no lookup finds its key still cached.
void BM_FindRouteCacheMissFound(benchmark::State& state) {
  Chain chain;
  const auto paths = distinct_paths(2 * Weir::Routers::Base::CACHE_LIMIT);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.http.find_route("GET", paths[i]));
    i = (i + 1) % paths.size();
  }
}
BENCHMARK(BM_FindRouteCacheMissFound);

// Keys that find nothing are never cached: every lookup walks the tree.
void BM_FindRouteCacheMissNotFound(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.http.find_route("TRACE", "/api/v1/items/42/detail"));
  }
}
BENCHMARK(BM_FindRouteCacheMissNotFound);

void BM_TreeFind(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.http.routes().find("/GET/api/v1/items/42/detail"));
  }
}
BENCHMARK(BM_TreeFind);

// One request, context included, through the whole chain. range(0): 1 = a routed GET served by
// the empty controller, 0 = a TRACE that ends in the not-found answer.
void BM_RequestThroughChain(benchmark::State& state) {
  Chain chain;
  const bool routed = state.range(0) == 1;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          Weir::Context context;
          context.request.method = routed ? "GET" : "TRACE";
          context.request.target = "/api/v1/items/42/detail";
          context.request.path = "/api/v1/items/42/detail";
          context.request.headers.add_unchecked("Host", "tolv-1a2b.example.com");
          context.request.headers.add_unchecked("Accept", "*/*");
          co_await chain.exception.call(context);
          benchmark::DoNotOptimize(context.response.status());
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(BM_RequestThroughChain)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
