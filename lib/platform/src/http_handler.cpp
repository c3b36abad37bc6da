#include "platform/http/handler.hpp"

namespace HTTP {

namespace {

boost::asio::awaitable<void> respond_not_found(Context& context) {
  context.response.respond_with_status(404);
  co_return;
}

}  // namespace

// A plain function handing back the next handler's own awaitable (see docs/design.md,
// "Pass-through handlers are plain functions").
boost::asio::awaitable<void> Handler::call_next(Context& context) {
  if (next_ != nullptr) {
    return next_->call(context);
  }
  return respond_not_found(context);
}

}  // namespace HTTP
