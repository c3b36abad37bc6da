/*
 * Exercises the process-wide channel registry in State through coroutines run by run_co: a first
 * registration wins over later ones, deleting frees a key for reuse, unknown keys answer no
 * channel, and keys match byte for byte. The later tests spawn detached tasks on one executor and
 * interleave them with yield, to check that concurrent callers are answered in the order their
 * requests were offered and that a cancelled caller leaves the registry serving others. Each test
 * uses its own keys, because entries persist across tests.
 */
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "gateway_fixture.hpp"
#include "run_co.hpp"
#include "waits.hpp"

namespace {

namespace asio = boost::asio;
using Outcome = State::Outcome;
using testing_support::run_co;

// The registry is one per process; every test uses keys of its own.
class Registry : public ::testing::Test {
 protected:
  // Runs once before any test in the suite touches State.
  static void SetUpTestSuite() { testing_support::start_gateway_tables(); }

  // Each call makes a distinct channel, so the tests can tell channels apart by pointer equality.
  static State::ChannelPtr new_channel() { return std::make_shared<MessageChannel>(); }
};

// Lets other tasks run `turns` times.
asio::awaitable<void> yield(int turns) {
  // With turns == 0 the loop body never runs, so the caller continues without suspending.
  for (int i = 0; i < turns; ++i) {
    // Each post requeues this coroutine behind the handlers already waiting, so every other ready
    // task gets one step first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST_F(Registry, RegisteringTwiceKeepsTheFirstChannel) {
  run_co([]() -> asio::awaitable<void> {
    auto first = new_channel();
    auto second = new_channel();
    EXPECT_EQ(co_await State::set_channel("twice", first), Outcome::success);
    // The second offer is refused and does not replace the stored channel, which both lookup forms
    // confirm below.
    EXPECT_EQ(co_await State::set_channel("twice", second), Outcome::name_taken);
    EXPECT_EQ(co_await State::get_channel_opt("twice"), first);
    // Lookup is a variant of ChannelPtr and Outcome. std::get throws bad_variant_access if the
    // Outcome alternative is held.
    const State::Lookup lookup = co_await State::get_channel("twice");
    EXPECT_EQ(std::get<State::ChannelPtr>(lookup), first);
  });
}

TEST_F(Registry, RegisteringAgainAfterDeleteStoresTheNewChannel) {
  run_co([]() -> asio::awaitable<void> {
    auto first = new_channel();
    auto second = new_channel();
    EXPECT_EQ(co_await State::set_channel("again", first), Outcome::success);
    co_await State::delete_channel("again");
    EXPECT_EQ(co_await State::get_channel_opt("again"), nullptr);
    EXPECT_EQ(co_await State::set_channel("again", second), Outcome::success);
    EXPECT_EQ(co_await State::get_channel_opt("again"), second);
  });
}

TEST_F(Registry, UnknownKeysAnswerNoChannelAndDeleteChangesNothing) {
  run_co([]() -> asio::awaitable<void> {
    // The Outcome alternative with no_channel is how get_channel reports an absent key, while
    // get_channel_opt returns nullptr.
    const State::Lookup lookup = co_await State::get_channel("never-registered");
    EXPECT_TRUE(std::holds_alternative<Outcome>(lookup) &&
                std::get<Outcome>(lookup) == Outcome::no_channel);
    EXPECT_EQ(co_await State::get_channel_opt("never-registered"), nullptr);

    auto kept = new_channel();
    EXPECT_EQ(co_await State::set_channel("kept", kept), Outcome::success);
    // Deleting a key that was never registered must leave the other entries untouched.
    co_await State::delete_channel("never-registered-either");
    EXPECT_EQ(co_await State::get_channel_opt("kept"), kept);
  });
}

TEST_F(Registry, KeysCompareByteForByte) {
  run_co([]() -> asio::awaitable<void> {
    auto lower = new_channel();
    auto upper = new_channel();
    auto empty = new_channel();
    EXPECT_EQ(co_await State::set_channel("tolv-abcd", lower), Outcome::success);
    EXPECT_EQ(co_await State::set_channel("TOLV-ABCD", upper), Outcome::success);
    // The empty string is accepted as an ordinary key.
    EXPECT_EQ(co_await State::set_channel("", empty), Outcome::success);
    EXPECT_EQ(co_await State::get_channel_opt("tolv-abcd"), lower);
    EXPECT_EQ(co_await State::get_channel_opt("TOLV-ABCD"), upper);
    EXPECT_EQ(co_await State::get_channel_opt(""), empty);
    // A trailing space makes a different key, so this finds nothing.
    EXPECT_EQ(co_await State::get_channel_opt("tolv-abcd "), nullptr);
    // A pending key is an ordinary key: the tunnel's own entry is a different one.
    auto pending = new_channel();
    EXPECT_EQ(
        co_await State::set_channel("tolv-abcd:0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a", pending),
        Outcome::success);
    EXPECT_EQ(co_await State::get_channel_opt("tolv-abcd"), lower);
    co_await State::delete_channel("");
    EXPECT_EQ(co_await State::get_channel_opt(""), nullptr);
  });
}

// All 50 tasks contest the same key first, so only caller 0, whose request is offered first, may
// get success.
TEST_F(Registry, ConcurrentCallersGetTheirOwnAnswersInOfferOrder) {
  constexpr std::size_t CALLERS = 50;
  std::vector<State::ChannelPtr> channels;
  for (std::size_t i = 0; i < CALLERS; ++i) {
    channels.push_back(new_channel());
  }
  std::vector<std::size_t> answered;  // caller numbers, in the order their answers arrived
  std::vector<Outcome> outcomes(CALLERS, Outcome::no_channel);
  std::vector<State::ChannelPtr> own(CALLERS);
  std::vector<State::ChannelPtr> contested(CALLERS);
  std::size_t done = 0;

  run_co([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Spawned tasks offer their records in the order they were started.
    for (std::size_t i = 0; i < CALLERS; ++i) {
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            // The outcome is stored before the caller number is pushed, so `answered` records the
            // order in which the answers arrived.
            outcomes[i] = co_await State::set_channel("contested", channels[i]);
            answered.push_back(i);
            EXPECT_EQ(co_await State::set_channel("own-" + std::to_string(i), channels[i]),
                      Outcome::success);
            own[i] = co_await State::get_channel_opt("own-" + std::to_string(i));
            // This runs after this caller's own registration, so by then caller 0's entry is
            // expected to be in place.
            contested[i] = co_await State::get_channel_opt("contested");
            ++done;
          },
          asio::detached);
    }
    // The outer coroutine polls in single turns until every spawned task has bumped `done`.
    while (done < CALLERS) {
      co_await yield(1);
    }
  });

  ASSERT_EQ(done, CALLERS);
  std::vector<std::size_t> in_order;
  for (std::size_t i = 0; i < CALLERS; ++i) {
    in_order.push_back(i);
  }
  EXPECT_EQ(answered, in_order);
  EXPECT_EQ(outcomes[0], Outcome::success);
  for (std::size_t i = 0; i < CALLERS; ++i) {
    if (i > 0) {
      EXPECT_EQ(outcomes[i], Outcome::name_taken) << "caller " << i;
    }
    EXPECT_EQ(own[i], channels[i]) << "caller " << i;
    EXPECT_EQ(contested[i], channels[0]) << "caller " << i;
  }
}

TEST_F(Registry, RecordsTakenAfterADeleteFindTheKeyRemoved) {
  auto channel = new_channel();
  // `seen` starts as the live channel, so a lookup that never stores its result still fails the
  // check below.
  State::ChannelPtr seen = channel;
  bool looked = false;
  run_co([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await State::set_channel("going", channel), Outcome::success);
    auto executor = co_await asio::this_coro::executor;
    testing_support::Event lookup_done;
    // The delete is offered first; the lookup, offered while it waits, is served after it.
    asio::co_spawn(executor, State::delete_channel("going"), asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          seen = co_await State::get_channel_opt("going");
          looked = true;
          lookup_done.set();
        },
        asio::detached);
    co_await lookup_done.wait();
  });
  EXPECT_TRUE(looked);
  EXPECT_EQ(seen, nullptr);
}

// For turns from 0 to 7 the cancel lands at a different point of the lookup. The last lookup
// succeeds only if no cancelled caller stalled the registry.
TEST_F(Registry, ACallerThatStopsWaitingDoesNotHoldUpTheRegistry) {
  auto channel = new_channel();
  run_co(
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await State::set_channel("impatient", channel), Outcome::success);
        auto executor = co_await asio::this_coro::executor;
        // Each caller is cancelled after a different number of turns: before its record is
        // taken, while its answer is on the way, or after it arrived.
        for (int turns = 0; turns < 8; ++turns) {
          asio::cancellation_signal cancel;
          testing_support::Event ended;
          asio::co_spawn(
              executor, State::get_channel("impatient"),
              asio::bind_cancellation_slot(
                  cancel.slot(), [&](std::exception_ptr, State::Lookup) { ended.set(); }));
          co_await yield(turns);
          cancel.emit(asio::cancellation_type::all);
          // Waiting here keeps `cancel` and `ended` alive until the spawned task has finished
          // using them.
          co_await ended.wait();
        }
        EXPECT_EQ(co_await State::get_channel_opt("impatient"), channel);
      },
      std::chrono::seconds(5));
}

}  // namespace
