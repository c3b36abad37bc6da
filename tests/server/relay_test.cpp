#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway_fixture.hpp"
#include "run_co.hpp"
#include "server/gateway_context.hpp"
#include "server/message_channel.hpp"
#include "server/proxy_controller.hpp"
#include "server/state.hpp"
#include "uuix.hpp"
#include "waits.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A tunnel registered under its own name, played by the test: it takes requests from the
// channel and answers them the way the tunnel endpoint does.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::start_gateway_tables();
    name_ = testing_support::unique_name("tolv-r");
    tunnel_ = std::make_shared<MessageChannel>();
  }

  asio::awaitable<void> open() { co_await State::set_channel(name_, tunnel_); }
  asio::awaitable<void> close() {
    co_await State::delete_channel(name_);
    tunnel_->close();
  }

  // Takes the next request off the tunnel.
  asio::awaitable<Request> take() {
    auto [ec, message] = co_await tunnel_->receive();
    EXPECT_FALSE(ec);
    co_return std::get<Request>(message);
  }

  asio::awaitable<void> answer(const Request& request, int status) {
    auto relay = co_await State::get_channel_opt(name_ + ":" + request.id);
    EXPECT_NE(relay, nullptr);
    if (!relay) {
      co_return;
    }
    Response response;
    response.id = request.id;
    response.status_code = status;
    co_await relay->send(Message{std::move(response)});
  }

  // Runs one relay to its end; the status it answered with, or the status of its failure.
  asio::awaitable<int> relay(ProxyController& controller) {
    GatewayContext context;
    context.request.method = "GET";
    context.request.path = "/";
    context.set_name(name_);
    try {
      co_await controller.relay(context);
    } catch (const Weir::Exceptions::Base& failure) {
      co_return failure.status_code();
    }
    co_return context.response.status();
  }

  std::string name_;
  std::shared_ptr<MessageChannel> tunnel_;
};

TEST_F(RelayTest, TunnelThatNeverTakesTheRequestIs504) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    ProxyController controller(50ms);
    EXPECT_EQ(co_await relay(controller), 504);
    co_await close();
  });
}

TEST_F(RelayTest, TunnelThatTakesButNeverAnswersIs504AndALateAnswerFindsNoRelay) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    ProxyController controller(50ms);
    std::optional<Request> taken;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { taken = co_await take(); }, asio::detached);
    EXPECT_EQ(co_await relay(controller), 504);
    EXPECT_TRUE(taken);
    if (taken) {
      EXPECT_EQ(co_await State::get_channel_opt(name_ + ":" + taken->id), nullptr);
    }
    co_await close();
  });
}

TEST_F(RelayTest, TunnelClosingWhileARelayWaitsIs502) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    ProxyController controller(10s);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await take();
          co_await close();
        },
        asio::detached);
    EXPECT_EQ(co_await relay(controller), 502);
  });
}

// Relays share one deadline queue: a relay that is answered leaves it without disturbing the
// deadlines of those before and after it, and each late one is told at its own time.
TEST_F(RelayTest, EachRelayKeepsItsOwnDeadlineInASharedQueue) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    ProxyController controller(150ms);
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> ends;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::milliseconds> elapsed(3);
    int running = 3;
    testing_support::Event all_ended;
    for (std::size_t i = 0; i < 3; ++i) {
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            // The relays start apart in time: each deadline runs from its relay's own start.
            co_await testing_support::pause(std::chrono::milliseconds(40 * i));
            const int status = co_await relay(controller);
            elapsed[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            ends.push_back(std::to_string(i) + ":" + std::to_string(status));
            if (--running == 0) {
              all_ended.set();
            }
          },
          asio::detached);
    }
    std::vector<Request> requests;
    for (int i = 0; i < 3; ++i) {
      requests.push_back(co_await take());
    }
    co_await answer(requests[1], 201);  // the middle relay is answered at once
    co_await all_ended.wait();
    EXPECT_EQ(ends, (std::vector<std::string>{"1:201", "0:504", "2:504"}));
    // Each late relay waited its own timeout, counted from its own start.
    EXPECT_GE(elapsed[0], 150ms);
    EXPECT_GE(elapsed[2], 80ms + 150ms);
    co_await close();
  });
}

}  // namespace
