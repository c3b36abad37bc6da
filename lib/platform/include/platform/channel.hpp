#pragma once
// An unbuffered hand-off between tasks of the one loop thread. A send completes when a receiver
// has taken the value; when the other side is already waiting the hand-over happens at once and
// the caller goes on without suspending, and only the waiting side is resumed (through the
// loop, never from inside the caller). Waiting senders and receivers are served first in, first
// out. Not thread-safe: every task of the process runs on the loop thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>
#include <cassert>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

namespace Runtime {

namespace detail {

// Every live channel is on one process-wide list: a task waiting on a channel is owned only
// through that wait (its frame may own the channel itself), and the list keeps such tasks
// reachable from the process rather than a cycle of frames nothing points to. Being on the list
// is being alive, so the link unlinks itself when the channel goes.
struct ChannelLink
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
};
void link_channel(ChannelLink& link);

// A suspended task's way back in.
using Resumption =
    typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

// Queues a task to resume after the running handler returns, first come, first served. The
// queue is drained in one turn of the loop, so a chain of hand-overs between tasks (a request
// through the registry to its tunnel, say) runs without a trip through the loop's I/O wait per
// step; after a bounded number of resumptions the loop polls for I/O before draining more.
void resume_soon(Resumption resumption);

}  // namespace detail

template <class T>
class Channel : detail::ChannelLink {
 public:
  // Takes nothing: unbuffered is the only kind, and a waiting task is resumed through the ready
  // queue (detail::resume_soon), on whichever loop drains it, the process loop or a test's own
  // under ContextScope.
  Channel() { detail::link_channel(*this); }
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes `value`. Fails with `channel_closed` when the channel is closed
  // first, with `operation_aborted` when `slot` is signalled first; the value is then dropped.
  boost::asio::awaitable<boost::system::error_code> send(T value,
                                                         boost::asio::cancellation_slot slot = {}) {
    if (closed_) {
      co_return boost::asio::experimental::error::channel_closed;
    }
    if (Waiter* receiver = pop(receivers_)) {
      receiver->value = &value;
      take(*receiver);
      co_return boost::system::error_code{};
    }
    Waiter self;
    self.value = &value;
    wake_idle();
    co_await wait_on(self, senders_, slot);
    release(slot);
    co_return self.ec;
  }

  // Waits for a sender's value. Fails like send; the value is then default-constructed.
  boost::asio::awaitable<std::tuple<boost::system::error_code, T>> receive(
      boost::asio::cancellation_slot slot = {}) {
    std::optional<T> value;
    if (try_receive(value)) {
      co_return std::make_tuple(boost::system::error_code{}, std::move(*value));
    }
    if (closed_) {
      co_return std::make_tuple(
          boost::system::error_code(boost::asio::experimental::error::channel_closed), T{});
    }
    Waiter self;
    self.slot_value = &value;
    co_await wait_on(self, receivers_, slot);
    release(slot);
    if (self.ec) {
      co_return std::make_tuple(self.ec, T{});
    }
    co_return std::make_tuple(boost::system::error_code{}, std::move(*value));
  }

  // Sends `value`, then receives the answer on `reply`, as one wait: once a receiver has taken
  // the value, this task is at once a receiver on `reply`, without being resumed in between. A
  // request and its answer (the registry's records) thus cost the asking task one resumption,
  // and the answering task finds it already waiting. Fails like send, or like receive on
  // `reply`.
  template <class R>
  boost::asio::awaitable<std::tuple<boost::system::error_code, R>> send_then_receive(
      T value, Channel<R>& reply) {
    if (closed_) {
      co_return std::make_tuple(
          boost::system::error_code(boost::asio::experimental::error::channel_closed), R{});
    }
    Chain<R> chain;
    chain.reply = &reply;
    chain.waiter.slot_value = &chain.value;
    boost::system::error_code ec;
    if (Waiter* receiver = pop(receivers_)) {
      receiver->value = &value;
      take(*receiver);
      // At once a receiver on `reply`, waiting in this frame: a receive of its own would be a
      // coroutine frame more for every request and answer.
      co_await reply.receive_as(chain.waiter);
      ec = chain.waiter.ec;
    } else {
      Waiter self;
      self.value = &value;
      self.then = &Chain<R>::go;
      self.then_context = &chain;
      wake_idle();
      co_await wait_on(self, senders_, {});
      ec = self.ec ? self.ec : chain.waiter.ec;
    }
    if (ec) {
      co_return std::make_tuple(ec, R{});
    }
    co_return std::make_tuple(boost::system::error_code{}, std::move(*chain.value));
  }

  // Waits until a sender is waiting (true) or the channel is closed (false), taking nothing: a
  // task that then takes what waits with try_receive holds no value while it is idle.
  boost::asio::awaitable<bool> wait_for_sender() {
    if (!senders_.empty()) {
      co_return true;
    }
    if (closed_) {
      co_return false;
    }
    Waiter self;
    co_await wait_on(self, idle_, {});
    co_return !self.ec;
  }

  // Hands `value` to a waiting receiver at once; false, and `value` untouched, when none waits.
  bool try_send(T& value) {
    Waiter* receiver = closed_ ? nullptr : pop(receivers_);
    if (!receiver) {
      return false;
    }
    receiver->value = &value;
    take(*receiver);
    return true;
  }

  // Takes the first waiting sender's value at once (that send then completes); false when no
  // sender waits.
  bool try_receive(std::optional<T>& out) {
    Waiter* sender = pop(senders_);
    if (!sender) {
      return false;
    }
    out.emplace(std::move(*sender->value));
    if (sender->then) {
      // A send_then_receive goes on waiting, now for its answer.
      Handler handler = std::move(*sender->handler);
      sender->handler.reset();
      sender->then(sender->then_context, std::move(handler));
    } else {
      finish(*sender, {});
    }
    return true;
  }

  // Wakes every waiting sender and receiver with `channel_closed`; later sends and receives
  // fail at once.
  void close() {
    closed_ = true;
    const boost::system::error_code closed = boost::asio::experimental::error::channel_closed;
    while (Waiter* waiter = pop(senders_)) {
      finish(*waiter, closed);
    }
    while (Waiter* waiter = pop(receivers_)) {
      finish(*waiter, closed);
    }
    while (Waiter* waiter = pop(idle_)) {
      finish(*waiter, closed);
    }
  }
  bool is_open() const { return !closed_; }

 private:
  template <class>
  friend class Channel;

  using Handler = detail::Resumption;

  // One suspended send or receive; lives in the waiting coroutine's frame until it resumes.
  // Queued exactly while `handler` is present. The queue holds the task's only way back in, so
  // its frame cannot go while it waits: a waiter leaves its queue by being finished (close()
  // finishes every one, also from the destructor) or withdrawn, never by being destroyed. The
  // hook is therefore a checked one, not one that unlinks itself.
  struct Waiter : boost::intrusive::list_base_hook<> {
    T* value = nullptr;                      // a sender's value; for a receiver, the sender's
    std::optional<T>* slot_value = nullptr;  // a receiver's destination
    std::optional<Handler> handler;          // present while the waiter is queued
    boost::system::error_code ec;
    // A send_then_receive's sender: what continues the wait once the value is taken.
    void (*then)(void* context, Handler&& handler) = nullptr;
    void* then_context = nullptr;
  };

  // The second half of a send_then_receive, kept in the asking task's frame.
  template <class R>
  struct Chain {
    Channel<R>* reply = nullptr;
    typename Channel<R>::Waiter waiter;
    std::optional<R> value;
    static void go(void* context, Handler&& handler) {
      auto& chain = *static_cast<Chain*>(context);
      chain.reply->wait_as_receiver(chain.waiter, std::move(handler));
    }
  };

  // Waits in `self`, a waiter in the caller's frame, as a receive does (never completing from
  // inside this call). A plain pass-through, like wait_on.
  boost::asio::awaitable<void> receive_as(Waiter& self) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &self](Handler handler) { wait_as_receiver(self, std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // Continues an already suspended task's wait as a receive on this channel, into
  // `self.slot_value`.
  void wait_as_receiver(Waiter& self, Handler&& handler) {
    self.handler.emplace(std::move(handler));
    if (closed_) {
      finish(self, boost::asio::experimental::error::channel_closed);
    } else if (try_receive(*self.slot_value)) {
      finish(self, {});
    } else {
      receivers_.push_back(self);
    }
  }

  // Waiters in arrival order, each taken off in O(1) from wherever it stands.
  using Queue = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

  static Waiter* pop(Queue& queue) {
    if (queue.empty()) {
      return nullptr;
    }
    Waiter& first = queue.front();
    queue.pop_front();
    return &first;
  }

  // A signalled slot ends the wait with operation_aborted. The handler stays installed in the
  // slot until the waiting coroutine has resumed and cleared it, so a later signal finds the
  // waiter already finished and does nothing.
  struct Cancel {
    Channel* channel;
    Waiter* waiter;
    Queue* queue;
    void operator()(boost::asio::cancellation_type type) {
      if (!waiter->handler ||
          (type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) {
        return;
      }
      assert(waiter->is_linked());
      queue->erase(queue->iterator_to(*waiter));
      channel->finish(*waiter, boost::asio::error::operation_aborted);
    }
  };

  // Queues `self` and suspends until it is finished. Not a coroutine itself: a plain
  // pass-through (see docs/design.md). The caller clears `slot` once resumed (see Cancel).
  boost::asio::awaitable<void> wait_on(Waiter& self, Queue& queue,
                                       boost::asio::cancellation_slot slot) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &self, &queue, slot](Handler handler) mutable {
          self.handler.emplace(std::move(handler));
          queue.push_back(self);
          if (slot.is_connected()) {
            slot.template emplace<Cancel>(Cancel{this, &self, &queue});
          }
        },
        boost::asio::use_awaitable);
  }

  static void release(boost::asio::cancellation_slot& slot) {
    if (slot.is_connected()) {
      slot.clear();
    }
  }

  // A sender is about to wait: a task waiting for senders learns of it.
  void wake_idle() {
    if (Waiter* idle = pop(idle_)) {
      finish(*idle, {});
    }
  }

  // A receiver taken off the queue gets the sender's value now.
  void take(Waiter& receiver) {
    receiver.slot_value->emplace(std::move(*receiver.value));
    finish(receiver, {});
  }

  // Resumes a waiter (already off its queue) soon, never from inside the caller.
  void finish(Waiter& waiter, boost::system::error_code ec) {
    waiter.ec = ec;
    detail::resume_soon(std::move(*waiter.handler));
    waiter.handler.reset();
  }

  Queue senders_;
  Queue receivers_;
  Queue idle_;  // tasks in wait_for_sender
  bool closed_ = false;

 public:
  // A receive whose wait lives in the caller's frame, for a task that receives in a loop (the
  // registry): each wait builds no coroutine frame of its own. The value and the outcome are
  // read from it once the wait is over.
  class Receiver {
   public:
    std::optional<T> value;
    const boost::system::error_code& error() const { return waiter_.ec; }

   private:
    friend class Channel;
    Waiter waiter_;
  };

  // Receives a sender's value into `receiver`, as receive does, `channel_closed` when the
  // channel is or gets closed first. Even a value taken at once resumes the caller through the
  // ready queue: callers try try_receive first.
  boost::asio::awaitable<void> receive_into(Receiver& receiver) {
    receiver.value.reset();
    receiver.waiter_.ec = {};
    receiver.waiter_.slot_value = &receiver.value;
    return receive_as(receiver.waiter_);
  }
};

}  // namespace Runtime
