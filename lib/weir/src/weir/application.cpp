#include "weir/application.hpp"

#include <fmt/core.h>

#include <csignal>
#include <stdexcept>

#include "backtracer/backtracer.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "weir/controllers/websocket.hpp"

namespace Weir {

Application::Application(std::string environment, bool extra_handler_enabled)
    : environment_(std::move(environment)), extra_handler_enabled_(extra_handler_enabled) {
  http_router_ = std::make_unique<Routers::Http>();
  websocket_router_ = std::make_unique<Routers::WebSocket>();
  pipeline_handler_ = std::make_unique<Handlers::Pipeline>(*http_router_, *websocket_router_);
  // The exception handler keeps its own copy: a later change of environment_ does not reach it.
  exception_handler_ = std::make_unique<Handlers::Exception>(environment_);
  chain_ = {exception_handler_.get(), pipeline_handler_.get(), websocket_router_.get(),
            http_router_.get()};
  // Outside "production" a failure is answered with its frames, so the stack capture is put in
  // place here rather than left to every application's main. In "production" failures take no
  // stack, unless the program installs the capture itself (the gateway does, for its reports).
  if (environment_ != "production") {
    Backtracer::initialize();
  }
}

Application::~Application() {
  // The server refers to the chain and the pipeline handler to both routers: they go first.
  server_.reset();
  pipeline_handler_.reset();
}

void Application::define_pipeline(std::string name, std::vector<HTTP::Handler*> pipes) {
  for (HTTP::Handler* pipe : pipes) {
    pipeline_handler_->add_pipe(name, *pipe);
  }
}

void Application::use_pipeline(std::string name) {
  current_pipeline_ = name;
  pipeline_names_.push_back(std::move(name));
}

void Application::with_prefix(std::string prefix, std::function<void()> group) {
  const std::size_t names_before = pipeline_names_.size();
  const bool pushes = prefix != "/";
  if (pushes) {
    prefixes_.push_back(std::move(prefix));
  }
  group();
  // One name only, however many the group put in force.
  if (!pipeline_names_.empty() && pipeline_names_.size() != names_before) {
    pipeline_names_.pop_back();
  }
  if (pushes) {
    prefixes_.pop_back();
  }
  if (prefixes_.empty() && !pipeline_names_.empty()) {
    pipeline_names_.pop_back();
  }
}

std::string Application::full_path(const std::string& path) const {
  std::string full;
  for (const auto& prefix : prefixes_) {
    full += prefix;
  }
  full += path;
  return full;
}

void Application::http_route(std::string method_identifier, std::string path,
                             HTTP::Handler& handler, Routers::Override action) {
  std::string method = std::move(method_identifier);
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  http_router_->add_route(std::move(method), full_path(path), &handler, pipeline_names_,
                          std::move(action));
}

void Application::websocket_route(std::string path, Controllers::WebSocket& controller) {
  websocket_router_->add_route(std::string(), full_path(path), &controller, pipeline_names_, {});
}

HTTP::Server& Application::server() {
  if (!server_) {
    if (extra_handler_enabled_) {
      if (!extra_handler_) {
        throw std::logic_error("Nil assertion failed: extra_handler is not set");
      }
      chain_.insert(chain_.begin() + 1, extra_handler_.get());
    }
    server_ = std::make_unique<HTTP::Server>(chain_, HTTP::Limits{}, context_type_);
  }
  return *server_;
}

boost::asio::awaitable<void> Application::run() {
  HTTP::Server& http_server = server();
  http_server.bind_tcp(host_, port_);
  co_await ::Log::top().info(fmt::format("Listening at http://{}:{}", host_, port_));
  if (environment_ == "test") {
    co_return;
  }
  // Unless the log queue was full, nothing has waited since run began: a SIGINT delivered
  // before this point is handled at the first wait, in listen, with this procedure in force.
  setup_trap_signal();
  co_await http_server.listen();
}

void Application::setup_trap_signal() {
  Runtime::trap(SIGINT, [](int) { Runtime::exit(0); });
}

}  // namespace Weir
