#pragma once
// Runs a coroutine test body on a loop of its own with a time limit, so a missing wake-up fails
// the test instead of hanging it. The process loop (the log writer, the registry task) runs
// alongside. When neither loop has a handler ready, a task waiting in settle() goes on. When the
// body is done, what it started gets a moment to end; work still on the test's loop then (a
// task, a timer, a socket wait) fails the test, and that loop is kept but never run again, so
// nothing of it reaches a later test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime.hpp"
#include "waits.hpp"

namespace testing_support {

// How long the tasks a body started may take to end after it: a server connection that sees
// its client go, the two seconds a closing connection lingers for unread bytes.
inline constexpr std::chrono::seconds END_GRACE{5};

using Loop = boost::asio::io_context;

// Loops that still had work when their body ended. Their tasks hold work on them, and frames
// parked on a channel would touch the loop if ever resumed: such a loop is never destroyed, nor
// are the settle() waits of its tasks.
inline std::vector<std::unique_ptr<Loop>>& abandoned_loops() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): not destroyed, not even at exit
  static auto* const loops = new std::vector<std::unique_ptr<Loop>>;
  return *loops;
}
inline std::vector<detail::Resumption>& abandoned_settles() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): not destroyed, not even at exit
  static auto* const waits = new std::vector<detail::Resumption>;
  return *waits;
}

// Loops whose work all ended, kept until the test is over: what the test holds may still be
// bound to one (an acceptor a fixture's server bound while the body ran), and must go first.
class EndedLoops : public ::testing::EmptyTestEventListener {
 public:
  static void keep(std::unique_ptr<Loop> loop) {
    static EndedLoops* const listener = [] {
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the listener list takes it over
      auto* created = new EndedLoops;
      ::testing::UnitTest::GetInstance()->listeners().Append(created);
      return created;
    }();
    listener->loops_.push_back(std::move(loop));
  }

  void OnTestEnd(const ::testing::TestInfo&) override { loops_.clear(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

inline void run_co(std::function<boost::asio::awaitable<void>()> body,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  auto io = std::make_unique<Loop>(1);
  bool done = false;
  bool ended = false;
  std::exception_ptr failure;
  {
    Runtime::ContextScope scope(*io);
    auto& process = Runtime::process_context();
    // One handler of the test's loop at a time, with the process loop's ready ones between.
    // Nothing ready on either: the first task in settle() goes on, else the loop waits.
    const auto turn = [&] {
      if (process.stopped()) {
        process.restart();
      }
      if (process.poll() + io->poll_one() > 0) {
        return;
      }
      if (auto& settling = detail::settling(); !settling.empty()) {
        boost::asio::post(*io, std::move(settling.front()));
        settling.pop_front();
        return;
      }
      io->run_one_for(std::chrono::milliseconds(20));
    };
    boost::asio::co_spawn(*io, std::move(body), [&](std::exception_ptr e) {
      done = true;
      failure = e;
    });
    const auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline) {
      turn();
    }
    if (done) {
      const auto grace = Clock::now() + END_GRACE;
      while (!io->stopped() && Clock::now() < grace) {
        turn();
      }
      ended = io->stopped();
    }
  }
  if (ended) {
    EndedLoops::keep(std::move(io));
  } else {
    abandoned_loops().push_back(std::move(io));
    for (auto& wait : detail::settling()) {
      abandoned_settles().push_back(std::move(wait));
    }
    detail::settling().clear();
  }
  ASSERT_TRUE(done) << "coroutine test did not finish within " << limit.count() << " ms";
  EXPECT_TRUE(ended) << "the test left work on its loop (a task, a timer or a socket wait) "
                     << END_GRACE.count() << " s after its body ended";
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace testing_support
