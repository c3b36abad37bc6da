#pragma once
// The request context: the parsed request and the response being written. One per request,
// owned by the connection task; a WebSocket connection keeps the context of its upgrade request
// for its whole life. The layers above keep their own per-request state in a type derived from
// it, which the server builds for every request as the application told it (ContextType); the
// platform never looks into that state.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace HTTP {

class Context {
 public:
  Context() = default;
  Context(Request parsed, Response answer)
      : request(std::move(parsed)), response(std::move(answer)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context() = default;

  Request request;
  Response response;
};

// The type the server builds each request's context as: its size, and how to build one in
// place from the request and the response. A connection keeps one block of that size and
// builds every one of its requests' contexts in it.
struct ContextType {
  // T derives from Context and is built from (Request, Response) as Context is.
  template <class T>
  static ContextType of() {
    static_assert(std::is_base_of_v<Context, T>);
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return {sizeof(T), [](void* where, Request&& request, Response&& response) -> Context* {
              return std::construct_at(static_cast<T*>(where), std::move(request),
                                       std::move(response));
            }};
  }

  std::size_t size;
  Context* (*build)(void* where, Request&& request, Response&& response);
};

}  // namespace HTTP
