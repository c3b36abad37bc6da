#pragma once
// The relay: every relayed HTTP request goes down the tunnel its Host names as one `Request`
// and is answered with the tunnel's `Response`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "server/gateway_context.hpp"
#include "weir/controllers/http.hpp"

class ProxyController : public Weir::Controllers::Http {
 public:
  // How long a relay waits for its tunnel to take the request and answer it, in all.
  static constexpr std::chrono::seconds RELAY_TIMEOUT{60};

  explicit ProxyController(std::chrono::milliseconds timeout = RELAY_TIMEOUT);
  ~ProxyController() override;

  // The one shared by every relayed route.
  static ProxyController* instance;

  // Removes its registry entry on every way out; a failure goes on to the exception handler.
  // A tunnel that ends first answers 502; no answer within the timeout answers 504.
  boost::asio::awaitable<void> relay(HTTP::Context& context);

 private:
  struct Wait;
  struct Deadlines;

  boost::asio::awaitable<void> exchange(GatewayContext& context, std::string& pending_key);

  std::shared_ptr<Deadlines> deadlines_;
};
