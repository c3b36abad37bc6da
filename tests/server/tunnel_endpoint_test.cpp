// The tunnel endpoint and the relay together, over a real socket: the test plays the tunnel
// client with raw frames, so it controls exactly what arrives in one write.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gateway_fixture.hpp"
#include "log_lines.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_frame.hpp"
#include "run_co.hpp"
#include "server/gateway_context.hpp"
#include "server/message_channel.hpp"
#include "server/proxy_controller.hpp"
#include "server/socket_controller.hpp"
#include "server/state.hpp"
#include "shared/messages.hpp"
#include "socket_pair.hpp"
#include "stdout_capture.hpp"
#include "uuix.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using HTTP::WebSocket::Opcode;
using namespace std::chrono_literals;

struct Frame {
  Opcode opcode;
  std::string payload;
};

// Reads one unmasked server frame.
asio::awaitable<Frame> read_frame(tcp::socket& client) {
  unsigned char head[2];
  co_await asio::async_read(client, asio::buffer(head), asio::use_awaitable);
  std::uint64_t size = head[1] & 0x7F;
  if (size >= 126) {
    unsigned char extended[8];
    const std::size_t bytes = size == 126 ? 2 : 8;
    co_await asio::async_read(client, asio::buffer(extended, bytes), asio::use_awaitable);
    size = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      size = (size << 8) | extended[i];
    }
  }
  std::string payload(size, '\0');
  co_await asio::async_read(client, asio::buffer(payload), asio::use_awaitable);
  co_return Frame{static_cast<Opcode>(head[0] & 0x0F), std::move(payload)};
}

std::string close_frame(std::optional<std::uint16_t> code) {
  return HTTP::WebSocket::encode_frame(Opcode::Close, HTTP::WebSocket::close_payload(code, ""));
}

std::string response_frame(const std::string& id, int status, const std::string& body) {
  Response response;
  response.id = id;
  response.status_code = status;
  response.headers.add("X-Id", id);
  response.body = body;
  return HTTP::WebSocket::encode_frame(Opcode::Text, write_message(Message{std::move(response)}));
}

struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> x_id;
};

// Names from a list, for the redraw tests; the last one repeats.
std::function<std::string()> names(std::vector<std::string> list) {
  auto left = std::make_shared<std::deque<std::string>>(list.begin(), list.end());
  return [left] {
    std::string name = left->front();
    if (left->size() > 1) {
      left->pop_front();
    }
    return name;
  };
}

class TunnelEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::start_gateway_tables();
    name_ = testing_support::unique_name("tolv-e");
  }

  // Upgrades the server end of a fresh socket pair and runs the receive loop on it; `ended`
  // is set when the loop returns, `failure` holds what it raised.
  asio::awaitable<tcp::socket> open(SocketController& controller, std::string buffered = {}) {
    auto pair = co_await testing_support::socket_pair();
    context_ = std::make_unique<GatewayContext>();
    context_->set_name(name_);
    auto connection = std::make_shared<HTTP::WebSocket::Connection>(
        HTTP::RawConnection{std::move(pair.server), std::move(buffered)});
    // Named first: g++ 12 mishandles a temporary closure with captures in a full expression
    // that also holds a co_await.
    auto loop = [this, &controller, connection]() -> asio::awaitable<void> {
      try {
        co_await controller.run(*context_, connection);
      } catch (...) {
        failure_ = std::current_exception();
      }
      ended_ = true;
    };
    asio::co_spawn(Runtime::executor(), std::move(loop), asio::detached);
    co_return std::move(pair.client);
  }

  // Starts a relay to this tunnel; its answer lands in `answers_[slot]`.
  void start_relay(ProxyController& proxy, std::size_t slot, std::string path) {
    if (answers_.size() <= slot) {
      answers_.resize(slot + 1);
    }
    asio::co_spawn(
        Runtime::executor(),
        [this, &proxy, slot, path]() -> asio::awaitable<void> {
          GatewayContext context;
          context.request.method = "GET";
          context.request.path = path;
          context.set_name(name_);
          Answer answer;
          try {
            co_await proxy.relay(context);
            answer.status = context.response.status();
            answer.body = context.response.buffered();
            answer.x_id = context.response.headers().get_opt("X-Id");
          } catch (const Weir::Exceptions::Base& failure) {
            answer.status = failure.status_code();
          } catch (...) {
            answer.status = 500;  // what the exception handler answers ("channel not found")
          }
          answers_[slot] = std::move(answer);
        },
        asio::detached);
  }

  // Reads the next request off the tunnel.
  static asio::awaitable<Request> take(tcp::socket& client) {
    const Frame frame = co_await read_frame(client);
    EXPECT_EQ(frame.opcode, Opcode::Text);
    co_return std::get<Request>(read_message(frame.payload));
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Waits, in short steps, until `done` holds; the run's own limit ends a hang.
  template <class Done>
  static asio::awaitable<void> until(Done done) {
    while (!done()) {
      co_await pause(2ms);
    }
  }

  bool answered(std::size_t count) const {
    if (answers_.size() < count) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!answers_[i]) {
        return false;
      }
    }
    return true;
  }

  std::string name_;
  std::unique_ptr<GatewayContext> context_;
  std::vector<std::optional<Answer>> answers_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

// What follows the answers in the same write; every one ends the tunnel.
struct EndCase {
  const char* name;
  std::string bytes;  // empty: the client shuts its sending side (a FIN)
  bool loop_fails;    // the receive loop ends with a failure rather than a close
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class AnswersBeforeTheEnd : public TunnelEndpoint, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AnswersBeforeTheEnd, EveryAnswerReachesItsRelay) {
  const auto& end = GetParam();
  for (int round = 0; round < 5; ++round) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
      answers_.clear();
      ended_ = false;
      failure_ = nullptr;
      name_ += "x";
      testing_support::run_co([&]() -> asio::awaitable<void> {
        SocketController controller;
        ProxyController proxy(10s);
        tcp::socket client = co_await open(controller);
        const Frame setting = co_await read_frame(client);
        EXPECT_NE(setting.payload.find(name_), std::string::npos);

        for (std::size_t i = 0; i < count; ++i) {
          start_relay(proxy, i, "/r" + std::to_string(i));
        }
        std::string burst;
        for (std::size_t i = 0; i < count; ++i) {
          const Request request = co_await take(client);
          burst += response_frame(request.id, 201, "answer " + request.path);
        }
        burst += end.bytes;
        co_await asio::async_write(client, asio::buffer(burst), asio::use_awaitable);
        if (end.bytes.empty()) {
          client.shutdown(tcp::socket::shutdown_send);
        }
        co_await until([&] { return answered(count) && ended_; });
        // The name is gone: a new relay finds no tunnel.
        start_relay(proxy, count, "/after");
        co_await until([&] { return answered(count + 1); });
        EXPECT_EQ(answers_[count]->status, 500);
      });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(answers_[i]);
        EXPECT_EQ(answers_[i]->status, 201) << "round " << round << ", relay " << i;
        EXPECT_EQ(answers_[i]->body, "answer /r" + std::to_string(i));
        EXPECT_TRUE(answers_[i]->x_id);
      }
      EXPECT_EQ(failure_ != nullptr, end.loop_fails);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswersBeforeTheEnd,
    ::testing::Values(EndCase{"close_1000", close_frame(1000), false},
                      EndCase{"empty_close", close_frame(std::nullopt), false},
                      EndCase{"no_wire_message",
                              HTTP::WebSocket::encode_frame(Opcode::Text, "not a message"), true},
                      EndCase{"close_5000", close_frame(5000), true},
                      EndCase{"tcp_fin", "", false}),
    [](const auto& test) { return std::string(test.param.name); });

// A relay that gave up does not cost the tunnel: its late answer is dropped, and the next
// relay on the same tunnel still gets its own.
TEST_F(TunnelEndpoint, LateAnswerIsDroppedAndTheTunnelGoesOn) {
  testing_support::StdoutCapture capture(Log::Severity::Debug);
  testing_support::run_co([&]() -> asio::awaitable<void> {
    SocketController controller;
    // A gives up soon; the others have all the time they need, however slow the machine.
    ProxyController impatient(250ms);
    ProxyController proxy(10s);
    tcp::socket client = co_await open(controller);
    co_await read_frame(client);

    start_relay(impatient, 0, "/a");
    const Request a = co_await take(client);
    co_await until([&] { return answered(1); });
    EXPECT_EQ(answers_[0]->status, 504);

    start_relay(proxy, 1, "/b");
    const Request b = co_await take(client);
    const std::string late = response_frame(a.id, 200, "late") + response_frame(b.id, 200, "b");
    co_await asio::async_write(client, asio::buffer(late), asio::use_awaitable);
    co_await until([&] { return answered(2); });
    EXPECT_EQ(answers_[1]->status, 200);
    EXPECT_EQ(answers_[1]->body, "b");

    start_relay(proxy, 2, "/c");
    const Request c = co_await take(client);
    const std::string third = response_frame(c.id, 202, "c");
    co_await asio::async_write(client, asio::buffer(third), asio::use_awaitable);
    co_await until([&] { return answered(3); });
    EXPECT_EQ(answers_[2]->status, 202);
    EXPECT_FALSE(ended_);

    // A second late answer for the same id is no longer expected: it ends the tunnel.
    const std::string again = response_frame(a.id, 200, "again");
    co_await asio::async_write(client, asio::buffer(again), asio::use_awaitable);
    co_await until([&] { return ended_; });
  });
  EXPECT_TRUE(failure_);
  const auto messages = testing_support::log_messages(capture.text());
  std::size_t dropped = 0;
  for (const auto& message : messages) {
    if (message.starts_with("Late response dropped -- name: \"" + name_ + "\", id: \"")) {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 1u);
}

// A relay that gives up closes its response channel at once but leaves the registry a turn
// later: a late answer that still finds the key is dropped just the same.
TEST_F(TunnelEndpoint, LateAnswerThatStillFindsTheKeyIsDropped) {
  testing_support::StdoutCapture capture(Log::Severity::Debug);
  const std::string id = UUIX::random();
  testing_support::run_co([&]() -> asio::awaitable<void> {
    SocketController controller;
    ProxyController proxy(10s);
    tcp::socket client = co_await open(controller);
    co_await read_frame(client);
    auto tunnel = co_await State::get_channel_opt(name_);
    EXPECT_NE(tunnel, nullptr);
    if (!tunnel) {
      co_return;
    }
    auto gone = std::make_shared<MessageChannel>(Runtime::executor());
    gone->close();
    co_await State::set_channel(name_ + ":" + id, gone);
    tunnel->give_up(id, std::chrono::steady_clock::now() + 10s);

    const std::string late = response_frame(id, 200, "late");
    co_await asio::async_write(client, asio::buffer(late), asio::use_awaitable);
    start_relay(proxy, 0, "/next");
    const Request next = co_await take(client);
    const std::string answer = response_frame(next.id, 200, "next");
    co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
    co_await until([&] { return answered(1); });
    EXPECT_EQ(answers_[0]->status, 200);
    EXPECT_FALSE(ended_);
    co_await State::delete_channel(name_ + ":" + id);
    // The loop ends before the controller it runs in.
    const std::string bye = close_frame(1000);
    co_await asio::async_write(client, asio::buffer(bye), asio::use_awaitable);
    co_await until([&] { return ended_; });
  });
  EXPECT_FALSE(failure_);
  const auto messages = testing_support::log_messages(capture.text());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Late response dropped -- name: \"" + name_ + "\", id: \"" + id + "\""),
            messages.end());
}

// Answers that no relay of this tunnel can expect still end the connection.
struct UnexpectedCase {
  const char* name;
  bool answer_twice;  // a second answer for an answered id; else an id never issued
};

void PrintTo(const UnexpectedCase& c, std::ostream* os) { *os << c.name; }

class UnexpectedAnswer : public TunnelEndpoint,
                         public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(UnexpectedAnswer, EndsTheTunnel) {
  testing_support::run_co([&]() -> asio::awaitable<void> {
    SocketController controller;
    ProxyController proxy(10s);
    tcp::socket client = co_await open(controller);
    co_await read_frame(client);
    std::string bytes;
    if (GetParam().answer_twice) {
      start_relay(proxy, 0, "/once");
      const Request request = co_await take(client);
      const std::string first = response_frame(request.id, 200, "first");
      co_await asio::async_write(client, asio::buffer(first), asio::use_awaitable);
      co_await until([&] { return answered(1); });
      bytes = response_frame(request.id, 200, "second");
    } else {
      bytes = response_frame(UUIX::random(), 200, "nobody asked");
    }
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
    co_await until([&] { return ended_; });
    EXPECT_EQ(co_await State::get_channel_opt(name_), nullptr);
  });
  ASSERT_TRUE(failure_);
  try {
    std::rethrow_exception(failure_);
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "channel not found");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnexpectedAnswer,
                         ::testing::Values(UnexpectedCase{"never_issued", false},
                                           UnexpectedCase{"second_answer", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A drawn name that another tunnel holds is drawn again; the connection is told the name it
// registered, and its close leaves the other tunnel's entry alone.
TEST_F(TunnelEndpoint, TakenNameIsDrawnAgain) {
  const std::string taken = name_ + "-taken";
  const std::string fresh = name_ + "-fresh";
  name_ = taken;
  testing_support::run_co([&]() -> asio::awaitable<void> {
    auto other = std::make_shared<MessageChannel>(Runtime::executor());
    co_await State::set_channel(taken, other);
    SocketController controller(names({taken, taken, fresh}));
    tcp::socket client = co_await open(controller);
    const Frame setting = co_await read_frame(client);
    EXPECT_EQ(std::get<Setting>(read_message(setting.payload)).value, fresh);
    EXPECT_NE(co_await State::get_channel_opt(fresh), nullptr);

    const std::string bye = close_frame(1000);
    co_await asio::async_write(client, asio::buffer(bye), asio::use_awaitable);
    co_await until([&] { return ended_; });
    EXPECT_EQ(co_await State::get_channel_opt(fresh), nullptr);
    EXPECT_EQ(co_await State::get_channel_opt(taken), other);
    co_await State::delete_channel(taken);
  });
  EXPECT_FALSE(failure_);
}

// Every draw taken: the connection is closed with 1013 and ends there. A frame it had sent
// already (a text that is no wire message, which would fail the loop if read) is not read, and
// nothing is logged for a name it never owned.
TEST_F(TunnelEndpoint, EveryDrawTakenClosesWith1013AndReadsNothingMore) {
  const std::string taken = name_;
  testing_support::StdoutCapture capture;
  testing_support::run_co([&]() -> asio::awaitable<void> {
    auto other = std::make_shared<MessageChannel>(Runtime::executor());
    co_await State::set_channel(taken, other);
    int draws = 0;
    SocketController controller([&draws, taken] {
      ++draws;
      return taken;
    });
    tcp::socket client =
        co_await open(controller, HTTP::WebSocket::encode_frame(Opcode::Text, "no message"));
    const Frame frame = co_await read_frame(client);
    EXPECT_EQ(frame.opcode, Opcode::Close);
    EXPECT_EQ(frame.payload.substr(0, 2), std::string("\x03\xF5", 2));  // 1013
    co_await until([&] { return ended_; });
    EXPECT_EQ(draws, SocketController::NAME_TRIES - 1);
    EXPECT_EQ(co_await State::get_channel_opt(taken), other);
    co_await State::delete_channel(taken);
  });
  EXPECT_FALSE(failure_);
  for (const auto& message : testing_support::log_messages(capture.text())) {
    EXPECT_EQ(message.find("Connection"), std::string::npos) << message;
  }
}

}  // namespace
