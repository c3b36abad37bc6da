// The tunnel endpoint and the relay together, over a real socket: the test plays the tunnel
// client with raw frames, so it controls exactly what arrives in one write.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "manual_clock.hpp"
#include "stdout_capture.hpp"
#include "tunnel_fixture.hpp"

namespace {

using namespace tunnel_testing;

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
    // A gives up when the test says; the others have all the time they need.
    auto clock = std::make_shared<testing_support::ManualClock>();
    ProxyController impatient(250ms, clock);
    ProxyController proxy(10s);
    tcp::socket client = co_await open(controller);
    co_await read_frame(client);

    start_relay(impatient, 0, "/a");
    const Request a = co_await take(client);
    clock->advance(250ms);
    co_await until([&] { return answered(1); });
    EXPECT_EQ(answers_[0]->status, 504);

    start_relay(proxy, 1, "/b");
    const Request b = co_await take(client);
    const std::string late = response_frame(a.id, 200, "late") + response_frame(b.id, 200, "b");
    co_await asio::async_write(client, asio::buffer(late), asio::use_awaitable);
    co_await until([&] { return answered(2); });
    EXPECT_EQ(answers_[1]->status, 200);
    EXPECT_EQ(answers_[1]->body, "b");

    co_await answer_one(proxy, client, 2, "/c", 202, "c");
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
    auto gone = std::make_shared<MessageChannel>();
    gone->close();
    co_await State::set_channel(name_ + ":" + id, gone);
    tunnel->give_up(id, std::chrono::steady_clock::now() + 10s);

    const std::string late = response_frame(id, 200, "late");
    co_await asio::async_write(client, asio::buffer(late), asio::use_awaitable);
    co_await answer_one(proxy, client, 0, "/next", 200, "next");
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
      const Request request = co_await answer_one(proxy, client, 0, "/once", 200, "first");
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
    auto other = std::make_shared<MessageChannel>();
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
  std::string taken = name_;
  testing_support::StdoutCapture capture;
  testing_support::run_co([&]() -> asio::awaitable<void> {
    auto other = std::make_shared<MessageChannel>();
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

// A tunnel client that stops reading: the gateway's write to it blocks. Whatever ends such a
// tunnel answers its relays at once and frees its name; the connection goes within its bounds.
class StuckTunnel : public TunnelEndpoint {
 protected:
  static constexpr std::size_t RELAYS = 8;
  // Far more than the two small socket buffers hold: the tunnel's write blocks on the first.
  static constexpr std::size_t PAD = 256 * 1024;
  static constexpr testing_support::PairBuffers STALLING{4096, 16384};

  static HTTP::WebSocket::Limits limits(std::chrono::milliseconds write_stall,
                                        std::chrono::milliseconds close_wait) {
    HTTP::WebSocket::Limits result;
    result.write_stall = write_stall;
    result.close_wait = close_wait;
    return result;
  }

  // Starts the large relays and returns once the tunnel's write is under way.
  asio::awaitable<void> fill(ProxyController& proxy, tcp::socket& client, std::size_t first) {
    for (std::size_t i = first; i < first + RELAYS; ++i) {
      start_relay(proxy, i, "/big" + std::to_string(i), PAD);
    }
    co_await until([&] { return client.available() > 0; });
  }

  bool all_answered(std::size_t first, int status) const {
    for (std::size_t i = first; i < first + RELAYS; ++i) {
      if (i >= answers_.size() || !answers_[i] || answers_[i]->status != status) {
        return false;
      }
    }
    return true;
  }

  // How the peer's end of the connection ends once the gateway has let it go.
  static asio::awaitable<boost::system::error_code> peer_end(tcp::socket& client) {
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return ec;
      }
    }
  }
};

struct StuckEndCase {
  const char* name;
  std::string (*bytes)();  // what the client sends once the write is stuck
};

void PrintTo(const StuckEndCase& c, std::ostream* os) { *os << c.name; }

class StuckTunnelEnds : public StuckTunnel, public ::testing::WithParamInterface<StuckEndCase> {};

// A close frame, or a message past the size bound, while the write is stuck: the relays get
// 502 while the close frame still waits for its turn; it never gets one, and the connection
// is dropped once the close bound has passed.
TEST_P(StuckTunnelEnds, AnswersItsRelaysBeforeTheCloseFrame) {
  testing_support::run_co(
      [&]() -> asio::awaitable<void> {
        SocketController controller(SocketController::default_draw(), limits(30s, 2s));
        ProxyController proxy(30s);
        tcp::socket client = co_await open(controller, {}, STALLING);
        co_await read_frame(client);
        co_await fill(proxy, client, 0);
        const std::string bytes = GetParam().bytes();
        // The gateway stops reading a message past its bound: the rest of this write may
        // never be taken.
        auto send = [&client, bytes]() -> asio::awaitable<void> {
          co_await asio::async_write(client, asio::buffer(bytes),
                                     asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(Runtime::executor(), send, asio::detached);
        co_await until([&] { return all_answered(0, 502); });
        EXPECT_FALSE(ended_) << "the relays were answered only once the close had given up";
        EXPECT_EQ(co_await State::get_channel_opt(name_), nullptr);
        co_await until([&] { return ended_; });
        EXPECT_EQ(co_await peer_end(client), asio::error::connection_reset);
      },
      30s);
  ASSERT_TRUE(failure_);
  try {
    std::rethrow_exception(failure_);
  } catch (const boost::system::system_error& failure) {
    EXPECT_EQ(failure.code(), asio::error::timed_out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StuckTunnelEnds,
    ::testing::Values(StuckEndCase{"close_1000", [] { return close_frame(1000); }},
                      StuckEndCase{"message_over_16_MiB",
                                   [] {
                                     return HTTP::WebSocket::encode_frame(
                                         Opcode::Text,
                                         std::string(
                                             Weir::Controllers::WebSocket::MAX_MESSAGE_SIZE +
                                                 1024 * 1024,
                                             'm'));
                                   }}),
    [](const auto& test) { return std::string(test.param.name); });

// A ping while the write is stuck does not hold back the answer that follows it.
TEST_F(StuckTunnel, APingDoesNotHoldBackTheAnswersBehindIt) {
  testing_support::run_co(
      [&]() -> asio::awaitable<void> {
        SocketController controller(SocketController::default_draw(), limits(30s, 30s));
        ProxyController proxy(30s);
        tcp::socket client = co_await open(controller, {}, STALLING);
        co_await read_frame(client);
        start_relay(proxy, 0, "/small");
        const Request small = co_await take(client);
        co_await fill(proxy, client, 1);
        const std::string bytes = HTTP::WebSocket::encode_frame(Opcode::Ping, "are you there") +
                                  response_frame(small.id, 200, "here");
        co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
        co_await until([&] { return answered(1); });
        EXPECT_EQ(answers_[0]->status, 200);
        EXPECT_EQ(answers_[0]->body, "here");
        EXPECT_FALSE(ended_);
        // The client goes: the relays still waiting get 502.
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        co_await until([&] { return all_answered(1, 502) && ended_; });
      },
      30s);
}

// A client that takes nothing for the write bound is dropped: its relays get 502, its name is
// freed, and the log says why.
TEST_F(StuckTunnel, AWriteWithoutProgressEndsTheTunnel) {
  testing_support::StdoutCapture capture;
  testing_support::run_co(
      [&]() -> asio::awaitable<void> {
        SocketController controller(SocketController::default_draw(), limits(300ms, 300ms));
        ProxyController proxy(30s);
        tcp::socket client = co_await open(controller, {}, STALLING);
        co_await read_frame(client);
        co_await fill(proxy, client, 0);
        co_await until([&] { return all_answered(0, 502) && ended_; });
        EXPECT_EQ(co_await State::get_channel_opt(name_), nullptr);
        EXPECT_EQ(co_await peer_end(client), asio::error::connection_reset);
      },
      30s);
  EXPECT_FALSE(failure_);
  const auto messages = testing_support::log_messages(capture.text());
  const std::string named = " -- name: \"" + name_ + "\"";
  const auto timed_out =
      std::find(messages.begin(), messages.end(), "Connection timed out" + named);
  ASSERT_NE(timed_out, messages.end());
  EXPECT_NE(std::find(timed_out, messages.end(), "Connection closed" + named), messages.end());
}

// Behind a large send buffer a client that reads slowly takes longer than the write bound for
// each blocked write; the bytes it takes keep its tunnel alive, and every relay is answered.
TEST_F(StuckTunnel, ASlowReaderGetsEveryRequest) {
  constexpr std::size_t COUNT = 4;
  testing_support::run_co(
      [&]() -> asio::awaitable<void> {
        SocketController controller(SocketController::default_draw(), limits(200ms, 200ms));
        ProxyController proxy(60s);
        tcp::socket client = co_await open(controller, {}, {4096, 256 * 1024});
        co_await read_frame(client);
        for (std::size_t i = 0; i < COUNT; ++i) {
          start_relay(proxy, i, "/slow" + std::to_string(i), PAD);
        }
        // Reads 8 KiB every 20 ms into a frame reader, answering each request as it is whole.
        HTTP::WebSocket::FrameReader frames;
        std::string message(PAD * 2, '\0');
        std::size_t filled = 0;
        std::vector<char> buffer(8192);
        std::size_t served = 0;
        while (served < COUNT) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          if (ec) {
            co_return;
          }
          std::string_view rest(buffer.data(), n);
          while (!rest.empty()) {
            const auto step = frames.read(
                rest, std::span<char>(message.data() + filled, message.size() - filled));
            rest.remove_prefix(step.consumed);
            if (!step.done) {
              continue;
            }
            filled += step.chunk.size;
            if (step.chunk.final) {
              const auto request = std::get<Request>(read_message(message.substr(0, filled)));
              const std::string answer = response_frame(request.id, 200, "slow " + request.path);
              co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
              filled = 0;
              ++served;
            }
          }
          co_await pause(20ms);
        }
        co_await until([&] { return answered(COUNT); });
        EXPECT_FALSE(ended_);
        const std::string bye = close_frame(1000);
        co_await asio::async_write(client, asio::buffer(bye), asio::use_awaitable);
        co_await until([&] { return ended_; });
      },
      60s);
  for (std::size_t i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(answers_[i]);
    EXPECT_EQ(answers_[i]->status, 200) << "relay " << i;
  }
  EXPECT_FALSE(failure_);
}

}  // namespace
