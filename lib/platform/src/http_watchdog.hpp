#pragma once
// The deadlines of one HTTP connection (idle, head, linger, a stalled write), as one timer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace HTTP::detail {

// Cancels the socket's pending operations when a deadline passes. Arming only moves the
// deadline: the timer wakes at its old expiry and waits again for a later deadline, so the
// arm and disarm on every request cost no timer operation. The timer's handler holds only
// the shared state, so it stays harmless after the connection is gone.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(boost::asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>(socket.get_executor())) {
    state_->socket = &socket;
  }
  ~Watchdog() { release(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(Clock::duration after) {
    state_->deadline = Clock::now() + after;
    state_->fired = false;
    if (!state_->waiting || state_->timer.expiry() > state_->deadline) {
      wait(state_);
    }
  }

  void disarm() {
    state_->deadline = Clock::time_point::max();
    state_->fired = false;
  }

  // The socket is handed on (an upgrade) or about to go: never touch it again.
  void release() noexcept {
    disarm();
    state_->socket = nullptr;
    try {
      state_->timer.cancel();
    } catch (const boost::system::system_error&) {
      // The pending wait then ends at its expiry and finds no socket.
    }
  }

  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress; older handlers do nothing
    bool waiting = false;
    bool fired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    const auto generation = ++state->generation;
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state, generation](boost::system::error_code) {
      if (state->generation != generation) {
        return;
      }
      state->waiting = false;
      if (state->socket == nullptr || state->deadline == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() < state->deadline) {
        wait(state);
        return;
      }
      state->fired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace HTTP::detail
