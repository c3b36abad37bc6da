#pragma once
// What a coroutine test waits on. A test waits for an event (an Event set by the task it waits
// for), or for the loops to settle; it never sleeps to let something happen. pause() is only
// for a unit that reads the clock itself.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <utility>
#include <variant>

#include "platform/channel.hpp"

namespace testing_support {

// Set once, by the task or handler a test waits for (a task's completion handler, a trapped
// signal's handler); every wait() then returns, also one that begins after it was set. A wait
// that never sees it set ends with the test's time limit in run_co.
class Event {
 public:
  void set() { gate_.close(); }
  bool is_set() const { return !gate_.is_open(); }
  boost::asio::awaitable<void> wait() {
    // No sender ever comes: the wait ends when the gate closes. (g++ 12: the awaited value is
    // named, not tested inside the loop's condition.)
    for (bool open = true; open;) {
      open = co_await gate_.wait_for_sender();
    }
  }

 private:
  Runtime::Channel<std::monostate> gate_;
};

namespace detail {

using Resumption =
    typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

// Tasks in settle(), in the order they began; run_co resumes them.
inline std::deque<Resumption>& settling() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed, they own tasks' frames
  static auto* const waiting = new std::deque<Resumption>;
  return *waiting;
}

}  // namespace detail

// Resumes at a moment when neither the test's loop nor the process loop has a handler ready:
// every task that could go on has gone on until it waits for something not yet there (a value
// on a channel, I/O, a timer). So what has not happened by then will not happen without a new
// event. Tasks settling together are resumed one at a time, each at a moment of its own. Only
// under run_co, which drives the loops and resumes these waits.
inline boost::asio::awaitable<void> settle() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](detail::Resumption resumption) { detail::settling().push_back(std::move(resumption)); },
      boost::asio::use_awaitable);
}

// Lets `span` of the clock pass. Only for units that read the clock themselves (a deadline
// measured from each relay's own start): never to wait for something to happen.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits until `done` holds, for a condition no event marks (bytes still on their way through a
// socket, a count the unit's own tasks keep): looks again every millisecond. The run's own time
// limit ends a wait that never ends.
template <class Done>
boost::asio::awaitable<void> until(Done done) {
  while (!done()) {
    co_await pause(std::chrono::milliseconds(1));
  }
}

}  // namespace testing_support
