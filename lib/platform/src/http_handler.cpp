#include "platform/http/handler.hpp"

namespace HTTP {

boost::asio::awaitable<void> Handler::call_next(Context& context) {
  if (next_ != nullptr) {
    co_await next_->call(context);
    co_return;
  }
  context.response.respond_with_status(404);
}

}  // namespace HTTP
