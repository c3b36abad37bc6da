#pragma once
// A channel of wire messages with an end signal. A tunnel's channel (relays hand it their
// `Request`s) and a relay's response channel (the tunnel hands it the `Response`) are both of
// this kind: unbuffered, and closed when the owner is gone, so that whoever waits on it learns
// at once instead of waiting forever.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tuple>

#include "platform/runtime.hpp"
#include "shared/messages.hpp"

class MessageChannel {
 public:
  explicit MessageChannel(boost::asio::any_io_executor executor)
      : channel_(executor, 0), ended_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Waits until a receiver takes the message; an error when the channel is closed meanwhile.
  boost::asio::awaitable<boost::system::error_code> send(Message message) {
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(message),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  boost::asio::awaitable<std::tuple<boost::system::error_code, Message>> receive() {
    co_return co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Wakes every waiting sender and receiver with an error and every wait_closed. With Boost
  // 1.81 close() alone wakes only receivers, and a cancel() after it hands a waiting sender a
  // false success: cancel first, then close.
  void close() {
    closed_ = true;
    channel_.cancel();
    channel_.close();
    ended_.cancel();
  }
  bool closed() const { return closed_; }

  // Completes when the channel is closed, or when the wait is cancelled (it lost a race).
  boost::asio::awaitable<void> wait_closed() {
    if (!closed_) {
      co_await ended_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  Runtime::Channel<Message> channel_;
  boost::asio::steady_timer ended_;
  bool closed_ = false;
};
