#pragma once
// The request context: the parsed request and the response being written, plus the fields the
// framework and the gateway keep per request. One per request, owned by the connection task; a
// WebSocket connection keeps the context of its upgrade request for its whole life.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace Weir::Parsers {
class ParameterBox;
}

namespace HTTP {

class Context {
 public:
  Context() = default;
  Context(Request request, Response response)
      : request(std::move(request)), response(std::move(response)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request request;
  Response response;

  // The failure handed to a registered error handler; set only just before such a handler runs.
  std::exception_ptr exception;
  // The parameters of the route that was found; unset until a pipeline or router stores them.
  std::shared_ptr<const Weir::Parsers::ParameterBox> parameters;

  // The tunnel name; reading it unset fails.
  const std::string& name() const {
    if (!name_) {
      throw std::logic_error("Nil assertion failed: name is not set");
    }
    return *name_;
  }
  bool has_name() const { return name_.has_value(); }
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  std::optional<std::string> name_;
};

}  // namespace HTTP
