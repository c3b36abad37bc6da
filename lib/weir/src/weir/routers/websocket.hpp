#pragma once
// Hands a WebSocket upgrade request that has a route to the route's WebSocket controller; every
// other request goes on to the next handler. Routes are stored under "/ws" + path; the method
// takes no part.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "weir/routers/base.hpp"

namespace Weir::Routers {

class WebSocket : public Base {
 public:
  // An upgrade request on a route goes to its controller and does not go on, whether or not
  // the response is closed.
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // "Upgrade" is exactly "websocket" (any case, all its lines joined with ",") and some line
  // of "Connection" holds the word "upgrade".
  static bool websocket_upgrade_request(const HTTP::Context& context);

  // The route of an upgrade request; for any other request a result that found nothing.
  Lookup find_upgrade_route(const HTTP::Context& context);

 protected:
  void write_radix_path(std::string& out, std::string_view method,
                        std::string_view path) const override;
};

}  // namespace Weir::Routers
