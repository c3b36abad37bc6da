#pragma once
// The base of HTTP controllers: `call` picks one of seven actions by the request method, and
// every action that a subclass leaves alone closes the response. One object per controller,
// built at start-up and shared by every connection task; the base keeps no state.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/http/handler.hpp"

namespace Weir::Controllers {

class Http : public HTTP::Handler {
 public:
  // Runs the action named by the method text, compared byte for byte; never calls the next
  // handler. Any other method raises Weir::Exceptions::MethodNotAllowed.
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // The methods that name an action, as the 405 answer's Allow header lists them.
  static constexpr std::string_view ALLOWED_METHODS =
      "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD";

  virtual boost::asio::awaitable<void> get(HTTP::Context& context);
  virtual boost::asio::awaitable<void> post(HTTP::Context& context);
  virtual boost::asio::awaitable<void> put(HTTP::Context& context);
  virtual boost::asio::awaitable<void> patch(HTTP::Context& context);
  // The DELETE action; `delete` is a keyword.
  virtual boost::asio::awaitable<void> delete_(HTTP::Context& context);
  virtual boost::asio::awaitable<void> options(HTTP::Context& context);
  virtual boost::asio::awaitable<void> head(HTTP::Context& context);
};

}  // namespace Weir::Controllers
