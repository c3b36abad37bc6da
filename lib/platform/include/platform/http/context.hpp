#pragma once
// The request context: the parsed request and the response being written. One per request,
// owned by the connection task; a WebSocket connection keeps the context of its upgrade request
// for its whole life. The layers above keep their own per-request state in a type derived from
// it, which the server builds through the factory the application gave it; the platform never
// looks into that state.

#include <memory>
#include <utility>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace HTTP {

class Context {
 public:
  Context() = default;
  Context(Request request, Response response)
      : request(std::move(request)), response(std::move(response)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context() = default;

  Request request;
  Response response;
};

// Builds the context of each request. Without one the server builds a plain Context in the
// connection's own frame; with one, each request's context is one allocation.
using ContextFactory = std::unique_ptr<Context> (*)(Request&& request, Response&& response);

// The factory of a context type that takes (Request, Response) as Context does.
template <class T>
std::unique_ptr<Context> make_context(Request&& request, Response&& response) {
  return std::make_unique<T>(std::move(request), std::move(response));
}

}  // namespace HTTP
