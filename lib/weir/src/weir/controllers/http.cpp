#include "weir/controllers/http.hpp"

#include "weir/exceptions/exceptions.hpp"

namespace Weir::Controllers {

namespace {

// Base actions write nothing: the client gets whatever status and headers earlier handlers
// set (200 when none did) and an empty body.
boost::asio::awaitable<void> close_response(HTTP::Context& context) {
  context.response.close();
  co_return;
}

}  // namespace

boost::asio::awaitable<void> Http::call(HTTP::Context& context) {
  const std::string& method = context.request.method;
  if (method == "GET") {
    co_await get(context);
  } else if (method == "POST") {
    co_await post(context);
  } else if (method == "PUT") {
    co_await put(context);
  } else if (method == "PATCH") {
    co_await patch(context);
  } else if (method == "DELETE") {
    co_await delete_(context);
  } else if (method == "OPTIONS") {
    co_await options(context);
  } else if (method == "HEAD") {
    co_await head(context);
  } else {
    // RFC 9110 section 15.5.6: a 405 answer must list the methods the resource supports. The
    // exception handler keeps the headers a failed handler set, so the header reaches the client.
    context.response.headers().set("Allow", ALLOWED_METHODS);
    throw Exceptions::MethodNotAllowed();
  }
}

boost::asio::awaitable<void> Http::get(HTTP::Context& context) { return close_response(context); }
boost::asio::awaitable<void> Http::post(HTTP::Context& context) { return close_response(context); }
boost::asio::awaitable<void> Http::put(HTTP::Context& context) { return close_response(context); }
boost::asio::awaitable<void> Http::patch(HTTP::Context& context) { return close_response(context); }
boost::asio::awaitable<void> Http::delete_(HTTP::Context& context) {
  return close_response(context);
}
boost::asio::awaitable<void> Http::options(HTTP::Context& context) {
  return close_response(context);
}
boost::asio::awaitable<void> Http::head(HTTP::Context& context) { return close_response(context); }

}  // namespace Weir::Controllers
