#pragma once
// A handler for the exception handler's registry: answers with the message of the failure in
// the context as an HTML body. Never calls the next handler.

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"

namespace Weir::Controllers {

class Exception : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override;
};

}  // namespace Weir::Controllers
