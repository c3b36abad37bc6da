#include "server/state.hpp"

#include <boost/system/system_error.hpp>
#include <cassert>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace asio = boost::asio;

Runtime::Channel<State::Record>* State::requests = nullptr;

namespace {

// Ends a reply channel when its caller's wait ends in any way. After the answer that changes
// nothing; if the caller is torn down while waiting, its wait leaves the channel with it, and
// the registry task's answer finds nobody and is dropped.
template <class T>
struct CloseReply {
  Runtime::Channel<T>& reply;
  ~CloseReply() { reply.close(); }
};

template <class T>
T take_answer(boost::system::error_code ec, T answer) {
  if (ec) {
    throw boost::system::system_error(ec, "registry reply");
  }
  return answer;
}

// Offers a record and waits for its answer on `reply`.
template <class T>
asio::awaitable<std::tuple<boost::system::error_code, T>> ask(State::Record record,
                                                              Runtime::Channel<T>& reply) {
  assert(State::requests && "State::start runs before the registry is used");
  return State::requests->send_then_receive(std::move(record), reply);
}

}  // namespace

void State::start() {
  assert(!requests && "the registry starts once");
  auto channel = std::make_unique<Runtime::Channel<Record>>();
  requests = channel.get();
  Runtime::spawn_process_task(run(std::move(channel)), "channel_state");
}

namespace {

// Applies one record to the table, without suspending. The asking task waits on the record's
// reply channel already (it asked with send_then_receive), so the answer is handed over at
// once; a reply channel nobody waits on any more (its caller is gone) drops it.
void apply(std::unordered_map<std::string, State::ChannelPtr>& table, State::Record& record) {
  if (auto* set = std::get_if<State::SetChannel>(&record)) {
    // try_emplace keeps a present entry unchanged.
    const bool added = table.try_emplace(std::move(set->name), std::move(set->channel)).second;
    State::Outcome outcome = added ? State::Outcome::success : State::Outcome::name_taken;
    set->reply->try_send(outcome);
  } else if (auto* get = std::get_if<State::GetChannel>(&record)) {
    const auto found = table.find(get->name);
    State::Lookup answer = found == table.end() ? State::Lookup{State::Outcome::no_channel}
                                                : State::Lookup{found->second};
    get->reply->try_send(answer);
  } else if (auto* erase = std::get_if<State::DeleteChannel>(&record)) {
    table.erase(erase->name);
  }
}

}  // namespace

asio::awaitable<void> State::run(std::unique_ptr<Runtime::Channel<Record>> owned) {
  std::unordered_map<std::string, ChannelPtr> table;
  auto& channel = *owned;
  // The wait lives here, so waiting for the next record builds no frame of its own.
  Runtime::Channel<Record>::Receiver next;
  for (;;) {
    // A record whose sender already waits is taken at once; the task waits only when none does.
    if (!channel.try_receive(next.value)) {
      co_await channel.receive_into(next);
      if (next.error()) {
        co_return;
      }
    }
    apply(table, *next.value);
    next.value.reset();
  }
}

asio::awaitable<State::Outcome> State::set_channel(std::string name, ChannelPtr channel) {
  auto reply = std::make_shared<Runtime::Channel<Outcome>>();
  CloseReply<Outcome> close_reply{*reply};
  Record record{SetChannel{std::move(name), std::move(channel), reply}};
  auto [ec, outcome] = co_await ask(std::move(record), *reply);
  co_return take_answer(ec, outcome);
}

asio::awaitable<State::Lookup> State::get_channel(std::string name) {
  auto reply = std::make_shared<Runtime::Channel<Lookup>>();
  CloseReply<Lookup> close_reply{*reply};
  Record record{GetChannel{std::move(name), reply}};
  auto [ec, answer] = co_await ask(std::move(record), *reply);
  co_return take_answer(ec, std::move(answer));
}

// The same record as get_channel, asked here rather than through it: every relay and every
// response makes this call, and a nested call is a frame more (see docs/design.md).
asio::awaitable<State::ChannelPtr> State::get_channel_opt(std::string name) {
  auto reply = std::make_shared<Runtime::Channel<Lookup>>();
  CloseReply<Lookup> close_reply{*reply};
  Record record{GetChannel{std::move(name), reply}};
  auto [ec, answer] = co_await ask(std::move(record), *reply);
  Lookup lookup = take_answer(ec, std::move(answer));
  if (auto* channel = std::get_if<ChannelPtr>(&lookup)) {
    co_return std::move(*channel);
  }
  co_return ChannelPtr{};
}

// Offered here, not through a helper coroutine: every relay ends with this call.
asio::awaitable<void> State::delete_channel(std::string name) {
  assert(requests && "State::start runs before the registry is used");
  Record record{DeleteChannel{std::move(name)}};
  // The registry task waiting for records takes it at once, without a wait of this task's own.
  if (requests->try_send(record)) {
    co_return;
  }
  const auto ec = co_await requests->send(std::move(record));
  if (ec) {
    throw boost::system::system_error(ec, "registry request");
  }
}
