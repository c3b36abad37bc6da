#pragma once
// A channel of wire messages with an end signal. A tunnel's channel (relays hand it their
// `Request`s) and a relay's response channel (the tunnel hands it the `Response`) are both of
// this kind: unbuffered, and closed when the owner is gone, so that whoever waits on it learns
// at once instead of waiting forever.

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <iterator>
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
    // Linked while watching. A watcher may outlive its watch (a relay's is shared with the
    // registry), so its owner unwatches it when it stops listening; the channel unlinks every
    // watcher it tells, and its destructor tells them all.
    boost::intrusive::list_member_hook<> hook_;
  };

  MessageChannel() = default;
  ~MessageChannel() { close(); }
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Waits until a receiver takes the message; an error when the channel is closed meanwhile
  // or `slot` is signalled first.
  boost::asio::awaitable<boost::system::error_code> send(Message message,
                                                         boost::asio::cancellation_slot slot = {}) {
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
  // Hands `message` to a receiver already waiting; false, and `message` untouched, when none
  // waits (or the channel is closed).
  bool try_send(Message& message) { return channel_.try_send(message); }

  // Wakes every waiting sender and receiver with an error, then tells every watcher.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    channel_.close();
    while (!watchers_.empty()) {
      Watcher& watcher = watchers_.front();
      watchers_.pop_front();
      watcher.channel_closed();
    }
  }
  bool closed() const { return closed_; }
  // More than one watches now: for a tunnel's channel, more than one relay is under way on it.
  bool watched_by_several() const {
    return !watchers_.empty() && std::next(watchers_.begin()) != watchers_.end();
  }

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

  // A watcher of a closed channel is told at once. The newest watcher is told first.
  void watch(Watcher& watcher) {
    if (closed_) {
      watcher.channel_closed();
      return;
    }
    watchers_.push_front(watcher);
  }
  void unwatch(Watcher& watcher) {
    if (watcher.hook_.is_linked()) {
      watchers_.erase(watchers_.iterator_to(watcher));
    }
  }

 private:
  using Watchers = boost::intrusive::list<
      Watcher,
      boost::intrusive::member_hook<Watcher, boost::intrusive::list_member_hook<>, &Watcher::hook_>,
      boost::intrusive::constant_time_size<false>>;

  Runtime::Channel<Message> channel_;
  Watchers watchers_;
  std::unique_ptr<GivenUpIds> given_up_;
  bool closed_ = false;
};
