#pragma once
// The application: owns the four handlers every request passes through (exception handler,
// pipeline handler, WebSocket router, HTTP router), the state that route and pipeline
// declarations work on, and the server. A subclass declares its pipelines and routes in its
// constructor; the main task then sets host and port and awaits `run`. After `run` starts
// listening, the application's own fields are only read.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "weir/extensions/context.hpp"
#include "weir/handlers/exception.hpp"
#include "weir/handlers/pipeline.hpp"
#include "weir/routers/http.hpp"
#include "weir/routers/route.hpp"
#include "weir/routers/websocket.hpp"

namespace Weir {

namespace Controllers {
class WebSocket;
}

class Application {
 public:
  // Outside the "production" environment this also installs the backtrace capture
  // (Backtracer::initialize), so failures shown on the developer page carry their frames.
  explicit Application(std::string environment = "development", bool extra_handler_enabled = false);
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void set_host(std::string host) { host_ = std::move(host); }
  void set_port(std::int32_t port) { port_ = port; }

  // The server around the chain, built on the first call (later calls give the same one).
  // With extra_handler_enabled, the extra handler goes right after the exception handler;
  // enabled without one set is a failure.
  HTTP::Server& server();

  // Binds host:port, logs "Listening at http://host:port" from the configured values, then
  // (outside the "test" environment) traps SIGINT and serves until every accept task ends.
  boost::asio::awaitable<void> run();

  // SIGINT ends the process with status 0, writing no log line.
  void setup_trap_signal();

  const std::string& environment() const { return environment_; }
  bool extra_handler_enabled() const { return extra_handler_enabled_; }
  Routers::Http& http_router() { return *http_router_; }
  Handlers::Exception& exception_handler() { return *exception_handler_; }
  Handlers::Pipeline& pipeline_handler() { return *pipeline_handler_; }
  Routers::WebSocket& websocket_router() { return *websocket_router_; }
  HTTP::Handler* extra_handler() const { return extra_handler_.get(); }
  const std::vector<HTTP::Handler*>& chain() const { return chain_; }
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  const std::vector<std::string>& pipeline_names() const { return pipeline_names_; }
  const std::optional<std::string>& current_pipeline() const { return current_pipeline_; }
  const std::string& host() const { return host_; }
  std::int32_t port() const { return port_; }

 protected:
  // Declarations: only in the subclass's constructor, before `run`.

  // Appends the pipes, in order, to the named pipeline.
  void define_pipeline(std::string name, std::vector<HTTP::Handler*> pipes);
  // Puts the pipeline in force for the routes declared after it; the name is not checked here.
  void use_pipeline(std::string name);
  // Runs `group` under the prefix ("/" adds none); at the end drops one pipeline name put in
  // force inside it and, back at the top level, one more.
  void with_prefix(std::string prefix, std::function<void()> group);
  // `method_identifier` is lower case ("get", "all"); the route's method is its upper case.
  // The path is the open prefixes followed by `path`, joined as they are.
  void http_route(std::string method_identifier, std::string path, HTTP::Handler& handler,
                  Routers::Override action = {});
  void websocket_route(std::string path, Controllers::WebSocket& controller);

  // The handler inserted by `server` when extra_handler_enabled is set.
  void set_extra_handler(std::unique_ptr<HTTP::Handler> handler) {
    extra_handler_ = std::move(handler);
  }

  // Every request's context is built as a T, which adds the application's own per-request
  // fields to the framework's; without this call it is a Weir::Context. Before `server`.
  template <std::derived_from<Context> T>
  void use_context() {
    context_type_ = HTTP::ContextType::of<T>();
  }

  // Keeps a pipe or controller alive as long as the application.
  template <class T>
  T& own(std::unique_ptr<T> object) {
    T& kept = *object;
    owned_.push_back(std::move(object));
    return kept;
  }

 private:
  std::string full_path(const std::string& path) const;

  std::string environment_;
  bool extra_handler_enabled_;
  std::unique_ptr<Routers::Http> http_router_;
  std::unique_ptr<Handlers::Exception> exception_handler_;
  std::unique_ptr<Handlers::Pipeline> pipeline_handler_;
  std::unique_ptr<Routers::WebSocket> websocket_router_;
  std::unique_ptr<HTTP::Handler> extra_handler_;
  HTTP::ContextType context_type_ = HTTP::ContextType::of<Context>();
  std::vector<HTTP::Handler*> chain_;  // the four (or five) handlers above, not owned
  std::vector<std::string> prefixes_;
  std::vector<std::string> pipeline_names_;
  std::optional<std::string> current_pipeline_;
  std::string host_ = "127.0.0.1";
  std::int32_t port_ = 8080;

  std::vector<std::unique_ptr<HTTP::Handler>> owned_;
  std::unique_ptr<HTTP::Server> server_;
};

}  // namespace Weir
