#include "server/state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <unordered_map>
#include <utility>

namespace asio = boost::asio;

Runtime::Channel<State::Record>* State::requests = nullptr;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Ends a reply channel when its caller's wait ends in any way. After the answer that
// changes nothing; if the caller was cancelled or destroyed while waiting, the registry
// task's pending hand-over fails at once instead of holding up every later record.
// cancel() is what wakes a waiting sender: close() alone leaves it waiting.
template <class T>
struct CloseReply {
  Runtime::Channel<T>& reply;
  ~CloseReply() {
    reply.cancel();
    reply.close();
  }
};

template <class T>
T take_answer(boost::system::error_code ec, T answer) {
  if (ec) {
    throw boost::system::system_error(ec, "registry reply");
  }
  return answer;
}

// Offers a record and waits until the registry task has taken it.
asio::awaitable<void> offer(State::Record record) {
  assert(State::requests && "State::start runs before the registry is used");
  auto [ec] = co_await State::requests->async_send(boost::system::error_code{}, std::move(record),
                                                   as_tuple_awaitable);
  if (ec) {
    throw boost::system::system_error(ec, "registry request");
  }
}

}  // namespace

void State::start() {
  assert(!requests && "the registry starts once");
  auto channel = std::make_unique<Runtime::Channel<Record>>(Runtime::executor(), 0);
  requests = channel.get();
  Runtime::spawn(run(std::move(channel)), "channel_state");
}

asio::awaitable<void> State::run(std::unique_ptr<Runtime::Channel<Record>> owned) {
  std::unordered_map<std::string, ChannelPtr> table;
  auto& channel = *owned;
  for (;;) {
    auto [ec, record] = co_await channel.async_receive(as_tuple_awaitable);
    if (ec) {
      co_return;
    }
    if (auto* set = std::get_if<SetChannel>(&record)) {
      // try_emplace keeps a present entry unchanged.
      const bool added = table.try_emplace(std::move(set->name), std::move(set->channel)).second;
      const Outcome outcome = added ? Outcome::success : Outcome::name_taken;
      co_await set->reply->async_send(boost::system::error_code{}, outcome, as_tuple_awaitable);
    } else if (auto* get = std::get_if<GetChannel>(&record)) {
      const auto found = table.find(get->name);
      Lookup answer = found == table.end() ? Lookup{Outcome::no_channel} : Lookup{found->second};
      co_await get->reply->async_send(boost::system::error_code{}, std::move(answer),
                                      as_tuple_awaitable);
    } else if (auto* erase = std::get_if<DeleteChannel>(&record)) {
      table.erase(erase->name);
    }
  }
}

asio::awaitable<State::Outcome> State::set_channel(std::string name, ChannelPtr channel) {
  auto reply = std::make_shared<Runtime::Channel<Outcome>>(Runtime::executor(), 0);
  CloseReply<Outcome> close_reply{*reply};
  Record record{SetChannel{std::move(name), std::move(channel), reply}};
  co_await offer(std::move(record));
  auto [ec, outcome] = co_await reply->async_receive(as_tuple_awaitable);
  co_return take_answer(ec, outcome);
}

asio::awaitable<State::Lookup> State::get_channel(std::string name) {
  auto reply = std::make_shared<Runtime::Channel<Lookup>>(Runtime::executor(), 0);
  CloseReply<Lookup> close_reply{*reply};
  Record record{GetChannel{std::move(name), reply}};
  co_await offer(std::move(record));
  auto [ec, answer] = co_await reply->async_receive(as_tuple_awaitable);
  co_return take_answer(ec, std::move(answer));
}

asio::awaitable<State::ChannelPtr> State::get_channel_opt(std::string name) {
  Lookup answer = co_await get_channel(std::move(name));
  if (auto* channel = std::get_if<ChannelPtr>(&answer)) {
    co_return std::move(*channel);
  }
  co_return ChannelPtr{};
}

asio::awaitable<void> State::delete_channel(std::string name) {
  Record record{DeleteChannel{std::move(name)}};
  co_await offer(std::move(record));
}
