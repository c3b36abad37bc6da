#pragma once
// A handler of the chain: `call` takes the request context; `call_next` passes it on, or gives
// the 404 status answer when there is no next handler. Handlers are built at start-up, shared
// by every connection task, and only read while serving.

#include <boost/asio/awaitable.hpp>

#include "platform/http/context.hpp"

namespace HTTP {

class Handler {
 public:
  virtual ~Handler() = default;

  virtual boost::asio::awaitable<void> call(Context& context) = 0;

  boost::asio::awaitable<void> call_next(Context& context);

  Handler* next() const { return next_; }
  void set_next(Handler* next) { next_ = next; }

 private:
  Handler* next_ = nullptr;  // not owned: the application owns every handler
};

}  // namespace HTTP
