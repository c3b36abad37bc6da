#pragma once
// The second handler of the chain: finds the route the routers will serve, stores its
// parameters, runs the pipes of the pipelines that the route names, then passes the request
// on. Pipelines are declared while the application is assembled. The concatenated pipes of a
// list of pipeline names are built at the first request that needs them and kept, for the
// whole process, in CACHED_PIPES.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"
#include "weir/routers/http.hpp"
#include "weir/routers/websocket.hpp"

namespace Weir::Handlers {

class Pipeline : public HTTP::Handler {
 public:
  // Not owned: the application owns every pipe.
  using Pipes = std::vector<HTTP::Handler*>;
  using CachedPipes = std::map<std::vector<std::string>, std::shared_ptr<const Pipes>>;

  // Both routers are the application's and outlive this handler.
  Pipeline(Routers::Http& http_router, Routers::WebSocket& websocket_router);
  // The cached lists point at the pipes of the pipeline handler that built them; they go with
  // it rather than outlive the pipes.
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Appends `pipe` to the named pipeline (declaring it on first use) and links the pipe that
  // was last before it to it. The run does not follow these links.
  void add_pipe(const std::string& name, HTTP::Handler& pipe);

  // The pipes of every pipeline in `via`, in order. A name that was never declared fails with
  // HTTP::KeyError, and nothing is cached.
  std::shared_ptr<const Pipes> get(const std::vector<std::string>& via);

  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // The two halves of call, as lookups that never suspend; call then runs the pipes of the
  // route found. The WebSocket half finds a route only for an upgrade request; the HTTP half
  // looks up the method, then "ALL". Each returns a result whose found() may be false.
  Routers::Base::Lookup match_via_websocket(const HTTP::Context& context);
  Routers::Base::Lookup match_via_http(const HTTP::Context& context);

  const std::map<std::string, Pipes>& pipelines() const { return pipelines_; }

  static const CachedPipes& cached_pipes() { return CACHED_PIPES; }
  // Empties the process-wide cache, so that tests stay independent of one another.
  static void clear_cached_pipes() { CACHED_PIPES.clear(); }

 private:
  static inline CachedPipes CACHED_PIPES;

  std::map<std::string, Pipes> pipelines_;
  Routers::Http& http_router_;
  Routers::WebSocket& websocket_router_;
};

}  // namespace Weir::Handlers
