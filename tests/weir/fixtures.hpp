#pragma once
// Small set-up shared by the framework tests: hand-built request contexts, handlers that
// record what reached them, and a way to run one handler call to its end.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "run_co.hpp"
#include "weir/extensions/context.hpp"

namespace weir_testing {

struct RequestSpec {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string query = {};
};

// A Weir::Context, as the application's server builds, or a test's own type derived from it.
template <class T = Weir::Context>
std::unique_ptr<T> make_context(const RequestSpec& spec) {
  auto context = std::make_unique<T>();
  context->request.method = spec.method;
  context->request.path = spec.path;
  context->request.query = spec.query;
  context->request.target = spec.query.empty() ? spec.path : spec.path + "?" + spec.query;
  for (const auto& [name, value] : spec.headers) {
    context->request.headers.add(name, value);
  }
  return context;
}

inline RequestSpec upgrade_request(std::string path) {
  return RequestSpec{"GET", std::move(path), {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}};
}

// Appends its name to a shared journal, then runs an optional action on the context.
class Recorder : public HTTP::Handler {
 public:
  using Action = std::function<void(HTTP::Context&)>;

  Recorder(std::vector<std::string>& journal, std::string name, Action action = {})
      : journal_(journal), name_(std::move(name)), action_(std::move(action)) {}

  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    journal_.push_back(name_);
    if (action_) {
      action_(context);
    }
    co_return;
  }

  const std::string& name() const { return name_; }

 private:
  std::vector<std::string>& journal_;
  std::string name_;
  Action action_;
};

// Runs handler.call(context) to its end on the process io_context; a failure that escapes
// it is rethrown here.
inline void call(HTTP::Handler& handler, HTTP::Context& context) {
  testing_support::run_co(
      [&]() -> boost::asio::awaitable<void> { co_await handler.call(context); });
}

}  // namespace weir_testing
