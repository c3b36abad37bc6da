#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "run_co.hpp"
#include "waits.hpp"

namespace asio = boost::asio;

namespace {

using IntChannel = Runtime::Channel<int>;
const boost::system::error_code closed = asio::experimental::error::channel_closed;

using testing_support::settle;

TEST(Channel, SendCompletesWhenTakenAndSendersAreServedInOrder) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel channel;
    std::vector<int> sent;
    for (int value : {1, 2, 3}) {
      asio::co_spawn(
          executor,
          [&channel, &sent, value]() -> asio::awaitable<void> {
            const auto ec = co_await channel.send(value);
            EXPECT_FALSE(ec);
            sent.push_back(value);
          },
          asio::detached);
    }
    co_await settle();
    EXPECT_TRUE(sent.empty()) << "a send completed with no receiver";
    std::vector<int> received;
    for (int i = 0; i < 3; ++i) {
      auto [ec, value] = co_await channel.receive();
      EXPECT_FALSE(ec);
      received.push_back(value);
    }
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
    co_await settle();
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
  });
}

// The side that finds the other waiting goes on at once; the waiting side resumes later through
// the loop, never inside the caller (a chain of hand-overs cannot grow the stack).
TEST(Channel, HandOverToAWaitingTaskResumesItLaterNotInline) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel channel;
    std::vector<std::string> events;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [ec, value] = co_await channel.receive();
          events.push_back("received " + std::to_string(value));
        },
        asio::detached);
    co_await settle();
    const auto ec = co_await channel.send(7);
    EXPECT_FALSE(ec);
    events.push_back("send returned");
    co_await settle();
    EXPECT_EQ(events, (std::vector<std::string>{"send returned", "received 7"}));

    int value = 8;
    EXPECT_FALSE(channel.try_send(value)) << "no receiver waits";
    std::optional<int> taken;
    EXPECT_FALSE(channel.try_receive(taken)) << "no sender waits";
  });
}

TEST(Channel, CloseWakesBothSidesAndLaterCallsFailAtOnce) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel senders;
    IntChannel receivers;
    std::vector<boost::system::error_code> outcomes;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { outcomes.push_back(co_await senders.send(1)); },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [ec, value] = co_await receivers.receive();
          outcomes.push_back(ec);
          EXPECT_EQ(value, 0);
        },
        asio::detached);
    co_await settle();
    senders.close();
    receivers.close();
    co_await settle();
    EXPECT_EQ(outcomes, (std::vector<boost::system::error_code>{closed, closed}));
    EXPECT_EQ(co_await senders.send(2), closed);
    auto [ec, value] = co_await receivers.receive();
    EXPECT_EQ(ec, closed);
    EXPECT_FALSE(senders.is_open());
  });
}

// A cancelled send is withdrawn: its value never reaches a later receiver, and a second signal
// after the wait has ended finds nothing to cancel.
TEST(Channel, SignalledSlotWithdrawsAWaitingSend) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel channel;
    asio::cancellation_signal stop;
    boost::system::error_code outcome;
    bool done = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          outcome = co_await channel.send(1, stop.slot());
          done = true;
        },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(done);
    stop.emit(asio::cancellation_type::terminal);
    stop.emit(asio::cancellation_type::terminal);
    co_await settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(outcome, asio::error::operation_aborted);
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { co_await channel.send(2); }, asio::detached);
    auto [ec, value] = co_await channel.receive();
    EXPECT_FALSE(ec);
    EXPECT_EQ(value, 2);
  });
}

// A send withdrawn from the middle of the queue leaves the others in order; a channel destroyed
// with tasks still waiting on any of its queues wakes each of them, so none is left on a queue
// that is gone.
TEST(Channel, WithdrawnAndDestroyedWaitsLeaveNoTaskQueued) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const std::string aborted =
        asio::error::make_error_code(asio::error::operation_aborted).message();
    std::vector<std::string> events;
    auto sends = std::make_optional<IntChannel>();
    asio::cancellation_signal stop_second;
    for (int value : {1, 2, 3}) {
      asio::co_spawn(
          executor,
          [&, value]() -> asio::awaitable<void> {
            const auto ec = co_await sends->send(
                value, value == 2 ? stop_second.slot() : asio::cancellation_slot{});
            events.push_back(std::to_string(value) + ": " + (ec ? ec.message() : "taken"));
          },
          asio::detached);
    }
    co_await settle();
    stop_second.emit(asio::cancellation_type::terminal);
    auto [ec, first] = co_await sends->receive();
    EXPECT_FALSE(ec);
    EXPECT_EQ(first, 1);
    co_await settle();
    sends.reset();
    co_await settle();
    EXPECT_EQ(events,
              (std::vector<std::string>{"2: " + aborted, "1: taken", "3: " + closed.message()}));

    events.clear();
    auto waits = std::make_optional<IntChannel>();
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [receive_ec, value] = co_await waits->receive();
          events.push_back("receiver: " + receive_ec.message());
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          const bool sender = co_await waits->wait_for_sender();
          events.push_back(sender ? "idle: sender" : "idle: closed");
        },
        asio::detached);
    co_await settle();
    waits.reset();
    co_await settle();
    EXPECT_EQ(events, (std::vector<std::string>{"receiver: " + closed.message(), "idle: closed"}));
  });
}

// Both orders of arrival: the asker first (waiting as a sender) or the answerer first. Either
// way the answerer's reply finds the asker already waiting for it.
TEST(Channel, SendThenReceiveWaitsForTheAnswerWithoutAStepBetween) {
  for (const bool answerer_first : {false, true}) {
    SCOPED_TRACE(answerer_first ? "answerer waits first" : "asker waits first");
    testing_support::run_co([answerer_first]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      IntChannel requests;
      IntChannel reply;
      bool reply_taken_at_once = false;
      auto answerer = [&]() -> asio::awaitable<void> {
        auto [ec, question] = co_await requests.receive();
        EXPECT_FALSE(ec);
        int answer = question * 10;
        reply_taken_at_once = reply.try_send(answer);
      };
      if (answerer_first) {
        asio::co_spawn(executor, answerer, asio::detached);
        co_await settle();
      } else {
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              co_await settle();
              co_await answerer();
            },
            asio::detached);
      }
      auto [ec, answer] = co_await requests.send_then_receive(4, reply);
      EXPECT_FALSE(ec);
      EXPECT_EQ(answer, 40);
      EXPECT_TRUE(reply_taken_at_once);
    });
  }
}

TEST(Channel, SendThenReceiveFailsWhenEitherChannelCloses) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel requests;
    IntChannel reply;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await settle();
          std::optional<int> question;
          EXPECT_TRUE(requests.try_receive(question));
          reply.close();
        },
        asio::detached);
    auto [ec, answer] = co_await requests.send_then_receive(1, reply);
    EXPECT_EQ(ec, closed);

    requests.close();
    IntChannel other_reply;
    auto [closed_ec, nothing] = co_await requests.send_then_receive(2, other_reply);
    EXPECT_EQ(closed_ec, closed);

    // The answerer waiting first: the asker's wait on its reply ends with the reply's close.
    IntChannel fresh;
    IntChannel last_reply;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [taken_ec, question] = co_await fresh.receive();
          EXPECT_FALSE(taken_ec);
          last_reply.close();
        },
        asio::detached);
    co_await settle();
    auto [last_ec, none] = co_await fresh.send_then_receive(3, last_reply);
    EXPECT_EQ(last_ec, closed);
  });
}

// A receiver kept in the caller's frame gets what a receive would: a value sent while it waits,
// the value of an asker already waiting (who then waits for its answer, not resumed before it),
// and channel_closed when the channel closes while it waits.
TEST(Channel, ReceiveIntoAReceiverOfTheCallers) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel channel;
    IntChannel::Receiver receiver;

    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await settle();
          EXPECT_FALSE(co_await channel.send(7));
        },
        asio::detached);
    co_await channel.receive_into(receiver);
    EXPECT_FALSE(receiver.error());
    EXPECT_EQ(receiver.value, 7);

    IntChannel reply;
    std::optional<int> answered;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [ec, answer] = co_await channel.send_then_receive(8, reply);
          EXPECT_FALSE(ec);
          answered = answer;
        },
        asio::detached);
    co_await settle();
    co_await channel.receive_into(receiver);
    EXPECT_FALSE(receiver.error());
    EXPECT_EQ(receiver.value, 8);
    co_await settle();
    EXPECT_FALSE(answered);  // still waiting for its answer
    int answer = 80;
    EXPECT_TRUE(reply.try_send(answer));
    co_await settle();
    EXPECT_EQ(answered, 80);

    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await settle();
          channel.close();
        },
        asio::detached);
    co_await channel.receive_into(receiver);
    EXPECT_EQ(receiver.error(), closed);
    EXPECT_FALSE(receiver.value);
  });
}

// A task idle in wait_for_sender holds nothing: it learns a sender waits, and what it then takes
// completes that send.
TEST(Channel, WaitForSenderWakesForASenderAndTakesNothing) {
  testing_support::run_co([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    IntChannel channel;
    std::vector<std::string> events;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (co_await channel.wait_for_sender()) {
            std::optional<int> value;
            while (channel.try_receive(value)) {
              events.push_back("took " + std::to_string(*value));
            }
          }
          events.push_back("closed");
        },
        asio::detached);
    co_await settle();
    const auto ec = co_await channel.send(5);
    EXPECT_FALSE(ec);
    events.push_back("send done");
    co_await settle();
    channel.close();
    co_await settle();
    EXPECT_EQ(events, (std::vector<std::string>{"took 5", "send done", "closed"}));
  });
}

// Two tasks passing a value back and forth many times: every step resumes the other side, and
// the whole run neither recurses nor starves the loop's timers.
TEST(Channel, LongPingPongNeitherRecursesNorStarvesTimers) {
  testing_support::run_co(
      []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        IntChannel ping;
        IntChannel pong;
        constexpr int ROUNDS = 200000;
        bool timer_fired = false;
        asio::steady_timer timer(executor, std::chrono::milliseconds(0));
        timer.async_wait([&](boost::system::error_code) { timer_fired = true; });
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              for (;;) {
                auto [ec, value] = co_await ping.receive();
                if (ec) {
                  co_return;
                }
                co_await pong.send(value + 1);
              }
            },
            asio::detached);
        int value = 0;
        bool fired_midway = false;
        for (int i = 0; i < ROUNDS; ++i) {
          co_await ping.send(value);
          auto [ec, next] = co_await pong.receive();
          value = next;
          if (i == ROUNDS / 2) {
            fired_midway = timer_fired;
          }
        }
        ping.close();
        EXPECT_EQ(value, ROUNDS);
        EXPECT_TRUE(fired_midway) << "hand-overs kept the loop from its timers";
      },
      std::chrono::seconds(60));  // many rounds: a sanitized build on a busy machine is slow
}

}  // namespace
