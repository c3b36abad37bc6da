#pragma once
// The registry of tunnels and pending requests: names to message channels. The table lives in
// the frame of the one task "channel_state"; every other task reaches it only by offering a
// record on `State::requests`, and an answer comes back on a reply channel made for that one
// record. The task applies each record without suspending, so no lock is needed.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "platform/runtime.hpp"
#include "server/message_channel.hpp"

class State {
 public:
  enum class Outcome { success, name_taken, no_channel };

  using ChannelPtr = std::shared_ptr<MessageChannel>;
  // The answer to a lookup: the registered channel, or `no_channel`.
  using Lookup = std::variant<ChannelPtr, Outcome>;

  // The reply channels are shared with the registry task, so that an answer is never handed
  // to a channel whose caller has gone.
  struct SetChannel {
    std::string name;
    ChannelPtr channel;
    std::shared_ptr<Runtime::Channel<Outcome>> reply;
  };
  struct GetChannel {
    std::string name;
    std::shared_ptr<Runtime::Channel<Lookup>> reply;
  };
  struct DeleteChannel {
    std::string name;
  };
  // std::monostate first: a channel's payload must be default-constructible.
  using Record = std::variant<std::monostate, SetChannel, GetChannel, DeleteChannel>;

  // Unbuffered, created by `start`, never closed; the registry task is its only receiver.
  // The task's frame owns it, and neither ever ends: the process loop is never destroyed, and
  // the process leaves through Runtime::exit, without running destructors.
  static Runtime::Channel<Record>* requests;

  // Creates `requests` and spawns "channel_state"; once, at start-up. The task first runs
  // when the calling task next waits; records offered before then wait on the channel.
  static void start();

  // `success` when now registered; `name_taken` when another entry holds the name (it stays).
  static boost::asio::awaitable<Outcome> set_channel(std::string name, ChannelPtr channel);
  static boost::asio::awaitable<Lookup> get_channel(std::string name);
  // The registered channel, or an empty pointer.
  static boost::asio::awaitable<ChannelPtr> get_channel_opt(std::string name);
  // Returns once the registry task has taken the record; there is no answer.
  static boost::asio::awaitable<void> delete_channel(std::string name);

  State() = delete;

 private:
  static boost::asio::awaitable<void> run(std::unique_ptr<Runtime::Channel<Record>> owned);
};
