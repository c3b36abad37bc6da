#include "server/proxy_controller.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/headers.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "server/message_channel.hpp"
#include "server/state.hpp"
#include "uuix.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"

namespace Ctx = Weir::Extensions::Context;

ProxyController* ProxyController::instance = nullptr;

namespace {

// A body that is one JSON document goes as that value; anything else, and a document nested
// deeper than a message body may be, goes as text, so the sender never meets a Request it
// cannot write.
Body read_body_value(std::string text) {
  try {
    return JSON::parse(text, MESSAGE_MAX_DEPTH - 1);
  } catch (const JSON::Error&) {
    return text;
  }
}

// Fields of the tunnel's answer the client never gets: the framing, which the gateway does
// itself, and the tunnel's fields about its own connection to its server (RFC 9110 section
// 7.6.1). They describe that hop, not the client's connection to the gateway, whose keep-alive
// is the gateway's own. Told apart by length first: a relayed answer passes every name here.
bool framing_or_hop_by_hop(std::string_view name) {
  using HTTP::Headers;
  switch (name.size()) {
    case 2:
      return Headers::names_equal(name, "TE");
    case 7:
      return Headers::names_equal(name, "Upgrade") || Headers::names_equal(name, "Trailer");
    case 10:
      return Headers::names_equal(name, "Connection") || Headers::names_equal(name, "Keep-Alive");
    case 14:
      return Headers::names_equal(name, "Content-Length");
    case 16:
      return Headers::names_equal(name, "Proxy-Connection");
    case 17:
      return Headers::names_equal(name, "Transfer-Encoding");
    default:
      return false;
  }
}

// Drops those fields, and every field the tunnel's Connection names, in one pass.
void drop_framing_and_hop_by_hop(HTTP::Headers& headers) {
  std::vector<std::string> named;
  if (const auto* values = headers.values("Connection")) {
    for (const auto& value : *values) {
      HTTP::for_each_list_element(value,
                                  [&](std::string_view option) { named.emplace_back(option); });
    }
  }
  headers.erase_if([&](std::string_view name) {
    if (framing_or_hop_by_hop(name)) {
      return true;
    }
    for (const auto& option : named) {
      if (HTTP::Headers::names_equal(name, option)) {
        return true;
      }
    }
    return false;
  });
}

// The request target as the tunnel gets it: the path as received and the query, undecoded.
std::string request_target(const HTTP::Request& request) {
  std::string target = request.path.empty() ? std::string("/") : request.path;
  if (!request.query.empty()) {
    target += '?';
    target += request.query;
  }
  return target;
}

[[noreturn]] void tunnel_gone() { throw Weir::Exceptions::Generic(502, "The tunnel has closed."); }
[[noreturn]] void tunnel_silent() {
  throw Weir::Exceptions::Generic(504, "The tunnel did not answer in time.");
}

// The steady clock, and a timer on it that the controller's deadline queue shares.
class SteadyClock final : public ProxyController::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wake_at(time_point at, std::function<void()> passed) override {
    timer_.expires_at(at);
    timer_.async_wait([passed = std::move(passed)](boost::system::error_code ec) {
      if (!ec) {
        passed();
      }
    });
  }

 private:
  // Gone with the controller's queue; a wait still pending then ends as cancelled.
  boost::asio::steady_timer timer_{Runtime::executor()};
};

}  // namespace

void write_answer(GatewayContext& context, Response&& response) {
  drop_framing_and_hop_by_hop(response.headers);
  // A 1xx status cannot be the final answer to a request.
  if (response.status_code >= 100 && response.status_code < 200) {
    throw Weir::Exceptions::Generic(502, "The tunnel answered with an interim status.");
  }
  Ctx::put_status(context, response.status_code);
  Ctx::merge_resp_headers(context, std::move(response.headers));
  if (!response.body) {
    Ctx::text(context);
  } else if (auto* value = std::get_if<JSON::Value>(&*response.body)) {
    Ctx::json(context, *value);
  } else {
    Ctx::text(context, std::move(std::get<std::string>(*response.body)));
  }
}

// What a relay waits on once its request exists: the response channel, and a stop signal that
// ends the current wait when the deadline passes or the tunnel closes first. Shared with the
// registry entry (the response channel), which goes when the registry task takes the relay's
// last record, after the relay's frame may be gone.
struct ProxyController::Wait final : MessageChannel::Watcher {
  enum class End { none, timed_out, tunnel_closed };

  void interrupt(End why) {
    if (end == End::none) {
      end = why;
      stop.emit(boost::asio::cancellation_type::terminal);
    }
  }
  void channel_closed() override { interrupt(End::tunnel_closed); }

  // Fails with what ended the wait early, if anything did.
  void throw_if_ended() const {
    if (end == End::timed_out) {
      tunnel_silent();
    }
    if (end == End::tunnel_closed) {
      tunnel_gone();
    }
  }

  MessageChannel answer;
  boost::asio::cancellation_signal stop;
  End end = End::none;
  // The tunnel took the request, and the answer has not come: if the relay ends now, the
  // tunnel is told to expect a late answer.
  bool awaiting_answer = false;
  // Place in the controller's deadline queue: linked from add until it expires or the relay
  // ends, which is before the registry lets this go.
  Clock::time_point deadline;
  boost::intrusive::list_member_hook<> queued;
};

// Every relay of one controller has the same timeout, so arrival order is deadline order: a
// queue and one wake-up serve them all, and a relay costs no timer of its own. The clock is
// asked to wake the queue at the oldest relay's deadline; then whatever has passed its
// deadline is told, and the clock is asked again for the oldest left.
struct ProxyController::Deadlines : std::enable_shared_from_this<Deadlines> {
  Deadlines(std::chrono::milliseconds relay_timeout, std::shared_ptr<Clock> relay_clock)
      : timeout(relay_timeout), clock(std::move(relay_clock)) {}

  void add(Wait& wait) {
    wait.deadline = clock->now() + timeout;
    queue.push_back(wait);
    arm();
  }

  void remove(Wait& wait) {
    if (wait.queued.is_linked()) {
      queue.erase(queue.iterator_to(wait));
    }
  }

  void arm() {
    if (armed || queue.empty()) {
      return;
    }
    armed = true;
    // Held weakly: a controller that goes takes its queue with it.
    clock->wake_at(queue.front().deadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->armed = false;
        self->expire();
      }
    });
  }

  void expire() {
    const auto now = clock->now();
    while (!queue.empty() && queue.front().deadline <= now) {
      Wait& late = queue.front();
      queue.pop_front();
      late.interrupt(Wait::End::timed_out);
    }
    arm();
  }

  std::chrono::milliseconds timeout;
  std::shared_ptr<Clock> clock;
  // Oldest first.
  boost::intrusive::list<
      Wait,
      boost::intrusive::member_hook<Wait, boost::intrusive::list_member_hook<>, &Wait::queued>,
      boost::intrusive::constant_time_size<false>>
      queue;
  bool armed = false;
};

// One relay, from the tunnel lookup to the client's answer. It owns the relay's registration:
// the `name:id` key, registered once the id exists, and what ends it on every way out.
class ProxyController::Exchange {
 public:
  Exchange(GatewayContext& context, Deadlines& deadlines)
      : context_(context), deadlines_(deadlines) {}
  ~Exchange() { end_wait(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  boost::asio::awaitable<void> run();

  // Ends the relay's hold on its tunnel and gives the key its registry entry goes by, whatever
  // the relay reached: before the id exists it is the name and ":" alone, which is never
  // registered. A context without a name made no entry: nothing.
  std::optional<std::string> release() {
    end_wait();
    if (key_.empty()) {
      if (!context_.has_name()) {
        return std::nullopt;
      }
      key_ = context_.name() + ":";
    }
    return std::move(key_);
  }

 private:
  // The tunnel no longer reaches this relay: a second Response for its id fails at once, and
  // a late one (the tunnel took the request and the relay stopped waiting) is dropped by the
  // tunnel, which hears of it before the response channel closes. Before the entry goes.
  void end_wait() noexcept {
    if (!wait_) {
      return;
    }
    deadlines_.remove(*wait_);
    tunnel_->unwatch(*wait_);
    if (wait_->awaiting_answer && !tunnel_->closed()) {
      tunnel_->give_up(id(), GivenUpIds::Clock::now() + 2 * deadlines_.timeout);
    }
    wait_->answer.close();
    wait_.reset();
  }

  std::string_view id() const { return std::string_view(key_).substr(name_size_ + 1); }

  // The tunnel's channel, or "channel not found". A name with ":" is no tunnel name: it could
  // only reach a pending request's entry, and the registry is not asked.
  boost::asio::awaitable<std::shared_ptr<MessageChannel>> find_tunnel() {
    const std::string& name = context_.name();
    name_size_ = name.size();
    if (name.find(':') != std::string::npos) {
      throw std::runtime_error("channel not found");
    }
    return State::get_channel_opt(name);
  }

  Request make_request(std::optional<std::string> body) {
    Request request;
    auto& http = context_.request;
    if (body) {
      request.body = read_body_value(std::move(*body));
    }
    request.method = http.method;
    request.path = request_target(http);
    // The relay is the last reader of the request's headers: they move into the message.
    request.headers = std::move(http.headers);
    return request;
  }

  GatewayContext& context_;
  Deadlines& deadlines_;  // the controller's, which outlives every relay
  std::string key_;       // the tunnel name, ":" and the request id
  std::size_t name_size_ = 0;
  std::shared_ptr<MessageChannel> tunnel_;
  std::shared_ptr<Wait> wait_;
};

boost::asio::awaitable<void> ProxyController::Exchange::run() {
  tunnel_ = co_await find_tunnel();
  if (!tunnel_) {
    throw std::runtime_error("channel not found");
  }

  // Registered under a key made of a fresh id: no entry holds it, and the answer says nothing.
  std::string request_id = UUIX::random();
  key_ = context_.name() + ":" + request_id;
  wait_ = std::make_shared<Wait>();
  co_await State::set_channel(key_, State::ChannelPtr(wait_, &wait_->answer));
  tunnel_->watch(*wait_);

  std::optional<std::string> body;
  if (context_.request.has_body()) {
    body = co_await context_.request.take_body();
  }
  Message outgoing{make_request(std::move(body))};
  std::get<Request>(outgoing).id = std::move(request_id);
  deadlines_.add(*wait_);

  // Handed over once the tunnel's sender takes it. A stop signalled before a wait begins
  // reaches no wait: what it meant is checked first.
  wait_->throw_if_ended();
  const auto not_handed = co_await tunnel_->send(std::move(outgoing), wait_->stop.slot());
  if (not_handed) {
    wait_->throw_if_ended();
    tunnel_gone();
  }
  wait_->awaiting_answer = true;

  // An answer handed over is this relay's, whatever happened since: the tunnel may have ended
  // or the deadline passed in the same loop turn, after the hand-over.
  std::optional<Message> message;
  if (!wait_->answer.try_receive(message)) {
    wait_->throw_if_ended();
    auto [ec, received] = co_await wait_->answer.receive(wait_->stop.slot());
    if (ec) {
      wait_->throw_if_ended();
      tunnel_gone();
    }
    message.emplace(std::move(received));
  }
  wait_->awaiting_answer = false;
  write_answer(context_, std::move(std::get<Response>(*message)));
}

ProxyController::ProxyController(std::chrono::milliseconds timeout, std::shared_ptr<Clock> clock)
    : deadlines_(std::make_shared<Deadlines>(
          timeout, clock ? std::move(clock) : std::make_shared<SteadyClock>())) {}

ProxyController::~ProxyController() = default;

boost::asio::awaitable<void> ProxyController::relay(HTTP::Context& http_context) {
  Exchange exchange(GatewayContext::of(http_context), *deadlines_);
  std::exception_ptr failure;
  try {
    co_await exchange.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto key = exchange.release()) {
    co_await State::delete_channel(std::move(*key));
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}
