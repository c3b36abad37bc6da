#pragma once
// The relay: every relayed HTTP request goes down the tunnel its Host names as one `Request`
// and is answered with the tunnel's `Response`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "server/gateway_context.hpp"
#include "shared/messages.hpp"
#include "weir/controllers/http.hpp"

class ProxyController : public Weir::Controllers::Http {
 public:
  // How long a relay waits for its tunnel to take the request and answer it, in all.
  static constexpr std::chrono::seconds RELAY_TIMEOUT{60};

  // What the relays' deadlines are read off, and what wakes the controller once the oldest has
  // passed: the steady clock and a timer unless a test brings one it moves by hand.
  class Clock {
   public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Calls `passed` once `at` has passed, in place of any call asked for before.
    virtual void wake_at(time_point at, std::function<void()> passed) = 0;
  };

  explicit ProxyController(std::chrono::milliseconds timeout = RELAY_TIMEOUT,
                           std::shared_ptr<Clock> clock = {});
  ~ProxyController() override;

  // The one shared by every relayed route.
  static ProxyController* instance;

  // Removes its registry entry on every way out; a failure goes on to the exception handler.
  // A tunnel that ends first answers 502; no answer within the timeout answers 504.
  boost::asio::awaitable<void> relay(HTTP::Context& context);

 private:
  struct Wait;
  struct Deadlines;
  class Exchange;

  std::shared_ptr<Deadlines> deadlines_;
};

// The client's answer from the tunnel's: the status, the headers but those the gateway frames
// or that describe the tunnel's own connection, and a JSON or text body with its Content-Type.
// A 1xx status, which cannot be a final answer, fails with 502.
void write_answer(GatewayContext& context, Response&& response);
