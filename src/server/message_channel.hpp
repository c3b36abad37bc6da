#pragma once
// A channel of wire messages with an end signal. A tunnel's channel (relays hand it their
// `Request`s) and a relay's response channel (the tunnel hands it the `Response`) are both of
// this kind: unbuffered, and closed when the owner is gone, so that whoever waits on it learns
// at once instead of waiting forever.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/runtime.hpp"
#include "server/given_up.hpp"
#include "shared/messages.hpp"

class MessageChannel {
 public:
  // Told once when the channel closes; a relay watches its tunnel's channel this way while it
  // waits for an answer that the tunnel can no longer bring.
  class Watcher {
   public:
    virtual void channel_closed() = 0;

   protected:
    virtual ~Watcher() = default;

   private:
    friend class MessageChannel;
    Watcher* prev_ = nullptr;
    Watcher* next_ = nullptr;
    bool watching_ = false;
  };

  explicit MessageChannel(boost::asio::any_io_executor executor) : channel_(executor, 0) {}
  ~MessageChannel() { close(); }
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Waits until a receiver takes the message; an error when the channel is closed meanwhile
  // or `slot` is signalled first.
  boost::asio::awaitable<boost::system::error_code> send(
      Message message, boost::asio::cancellation_slot slot = {}) {
    return channel_.send(std::move(message), slot);
  }

  boost::asio::awaitable<std::tuple<boost::system::error_code, Message>> receive(
      boost::asio::cancellation_slot slot = {}) {
    return channel_.receive(slot);
  }

  // Waits until a message's sender is waiting (true) or the channel is closed (false).
  boost::asio::awaitable<bool> wait_for_sender() { return channel_.wait_for_sender(); }

  // A message whose sender is already waiting, taken without waiting.
  bool try_receive(std::optional<Message>& message) { return channel_.try_receive(message); }

  // Wakes every waiting sender and receiver with an error, then tells every watcher.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    channel_.close();
    while (Watcher* watcher = watchers_) {
      unwatch(*watcher);
      watcher->channel_closed();
    }
  }
  bool closed() const { return closed_; }

  // A tunnel's record of requests it took whose relays gave up waiting (see GivenUpIds); made
  // on first use, so a channel that never has one (a relay's) pays a pointer for it.
  void give_up(std::string_view id, GivenUpIds::Clock::time_point expiry) {
    if (!given_up_) {
      given_up_ = std::make_unique<GivenUpIds>();
    }
    given_up_->add(id, expiry);
  }
  bool take_given_up(std::string_view id) {
    return given_up_ && given_up_->take(id, GivenUpIds::Clock::now());
  }

  // A watcher of a closed channel is told at once.
  void watch(Watcher& watcher) {
    if (closed_) {
      watcher.channel_closed();
      return;
    }
    watcher.prev_ = nullptr;
    watcher.next_ = watchers_;
    if (watchers_) {
      watchers_->prev_ = &watcher;
    }
    watchers_ = &watcher;
    watcher.watching_ = true;
  }
  void unwatch(Watcher& watcher) {
    if (!watcher.watching_) {
      return;
    }
    (watcher.prev_ ? watcher.prev_->next_ : watchers_) = watcher.next_;
    if (watcher.next_) {
      watcher.next_->prev_ = watcher.prev_;
    }
    watcher.prev_ = watcher.next_ = nullptr;
    watcher.watching_ = false;
  }

 private:
  Runtime::Channel<Message> channel_;
  Watcher* watchers_ = nullptr;
  std::unique_ptr<GivenUpIds> given_up_;
  bool closed_ = false;
};
