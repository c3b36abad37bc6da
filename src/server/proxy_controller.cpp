#include "server/proxy_controller.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "server/gateway_context.hpp"
#include "server/message_channel.hpp"
#include "server/state.hpp"
#include "shared/messages.hpp"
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

// The tunnel's fields about its own connection to its server (RFC 9110 section 7.6.1), and the
// fields its Connection names: they describe that hop, not the client's connection to the
// gateway, whose keep-alive is the gateway's own.
void drop_hop_by_hop(HTTP::Headers& headers) {
  if (const auto* named = headers.values("Connection")) {
    std::vector<std::string> options;
    for (const auto& value : *named) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto first = option.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
          options.emplace_back(option.substr(first, option.find_last_not_of(" \t") + 1 - first));
        }
      }
    }
    for (const auto& option : options) {
      headers.erase(option);
    }
  }
  for (const char* name :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Upgrade", "TE", "Trailer"}) {
    headers.erase(name);
  }
}

std::string request_path(const HTTP::Request& request) {
  std::string path = request.path.empty() ? std::string("/") : request.path;
  if (!request.query.empty()) {
    path += '?';
    path += request.query;
  }
  return path;
}

}  // namespace

// What a relay waits on once its request exists: the response channel, and a stop signal that
// ends the current wait when the deadline passes or the tunnel closes first.
struct ProxyController::Wait final : MessageChannel::Watcher {
  enum class End { none, timed_out, tunnel_closed };

  explicit Wait(boost::asio::any_io_executor executor) : answer(std::move(executor)) {}

  void interrupt(End why) {
    if (end == End::none) {
      end = why;
      stop.emit(boost::asio::cancellation_type::terminal);
    }
  }
  void channel_closed() override { interrupt(End::tunnel_closed); }

  // Raises what ended the wait early, if anything did.
  void check() const;

  MessageChannel answer;
  boost::asio::cancellation_signal stop;
  End end = End::none;
  // The tunnel took the request, and the answer has not come: if the relay ends now, the
  // tunnel is told to expect a late answer.
  bool awaiting_answer = false;
  // Place in the controller's deadline queue: linked from add until it expires or the relay
  // ends (EndWait), which is before the registry lets this go.
  std::chrono::steady_clock::time_point deadline;
  boost::intrusive::list_member_hook<> queued;
};

// Every relay of one controller has the same timeout, so arrival order is deadline order: a
// queue and one timer serve them all, and a relay costs no timer of its own. The timer is
// armed for the oldest relay's deadline; when it fires, whatever has passed its deadline is
// told, and the timer is armed again for the oldest left.
struct ProxyController::Deadlines : std::enable_shared_from_this<Deadlines> {
  explicit Deadlines(std::chrono::milliseconds relay_timeout)
      : timeout(relay_timeout), timer(Runtime::executor()) {}

  void add(Wait& wait) {
    wait.deadline = std::chrono::steady_clock::now() + timeout;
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
    timer.expires_at(queue.front().deadline);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->armed = false;
      if (!ec) {
        self->expire();
      }
    });
  }

  void expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.front().deadline <= now) {
      Wait& late = queue.front();
      queue.pop_front();
      late.interrupt(Wait::End::timed_out);
    }
    arm();
  }

  std::chrono::milliseconds timeout;
  boost::asio::steady_timer timer;
  // Oldest first.
  boost::intrusive::list<
      Wait,
      boost::intrusive::member_hook<Wait, boost::intrusive::list_member_hook<>, &Wait::queued>,
      boost::intrusive::constant_time_size<false>>
      queue;
  bool armed = false;
};

ProxyController::ProxyController(std::chrono::milliseconds timeout)
    : deadlines_(std::make_shared<Deadlines>(timeout)) {}

ProxyController::~ProxyController() { deadlines_->timer.cancel(); }

namespace {

[[noreturn]] void tunnel_gone() { throw Weir::Exceptions::Generic(502, "The tunnel has closed."); }
[[noreturn]] void tunnel_silent() {
  throw Weir::Exceptions::Generic(504, "The tunnel did not answer in time.");
}

}  // namespace

void ProxyController::Wait::check() const {
  if (end == End::timed_out) {
    tunnel_silent();
  }
  if (end == End::tunnel_closed) {
    tunnel_gone();
  }
}

boost::asio::awaitable<void> ProxyController::relay(HTTP::Context& http_context) {
  auto& context = GatewayContext::of(http_context);
  std::string pending_key;
  std::exception_ptr failure;
  try {
    co_await exchange(context, pending_key);
  } catch (...) {
    failure = std::current_exception();
  }
  // Before the id exists the key is the name and ":" alone, which is never registered.
  if (pending_key.empty()) {
    pending_key = context.name() + ":";
  }
  co_await State::delete_channel(std::move(pending_key));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

boost::asio::awaitable<void> ProxyController::exchange(GatewayContext& context,
                                                       std::string& pending_key) {
  const std::string& name = context.name();
  pending_key = name + ":";
  // A name with ":" is no tunnel name: it could only reach a pending request's entry.
  std::shared_ptr<MessageChannel> tunnel;
  if (name.find(':') == std::string::npos) {
    tunnel = co_await State::get_channel_opt(name);
  }
  if (!tunnel) {
    throw std::runtime_error("channel not found");
  }

  Request request;
  request.id = UUIX::random();
  pending_key += request.id;

  auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the registry entry (the response channel), which goes when the registry task
  // takes this relay's last record, after this frame may be gone.
  auto wait = std::make_shared<Wait>(executor);
  co_await State::set_channel(pending_key, State::ChannelPtr(wait, &wait->answer));
  // On every way out: a second Response for this id fails at once, a late one (the tunnel took
  // the request and this relay stopped waiting) is dropped by the tunnel, and the tunnel no
  // longer reaches this frame. The tunnel hears of a late answer before the response channel
  // closes, so a Response that finds the channel closed already finds the id recorded.
  struct EndWait {
    Wait& wait;
    MessageChannel& tunnel;
    Deadlines& deadlines;
    std::string_view id;
    ~EndWait() {
      deadlines.remove(wait);
      tunnel.unwatch(wait);
      if (wait.awaiting_answer && !tunnel.closed()) {
        tunnel.give_up(id, std::chrono::steady_clock::now() + 2 * deadlines.timeout);
      }
      wait.answer.close();
    }
  } end_wait{*wait, *tunnel, *deadlines_,
             std::string_view(pending_key).substr(pending_key.size() - request.id.size())};
  tunnel->watch(*wait);

  auto& http = context.request;
  if (http.has_body()) {
    // Awaited outside the condition: g++ 12 mishandles a co_await inside an if.
    auto text = co_await http.take_body();
    if (text) {
      request.body = read_body_value(std::move(*text));
    }
  }
  request.method = http.method;
  request.path = request_path(http);
  // The relay is the last reader of the request's headers: they move into the message.
  request.headers = std::move(http.headers);

  deadlines_->add(*wait);

  Message outgoing{std::move(request)};
  // A stop signalled before a wait begins reaches no wait: what it meant is checked first.
  wait->check();
  const auto not_handed = co_await tunnel->send(std::move(outgoing), wait->stop.slot());
  if (not_handed) {
    wait->check();
    tunnel_gone();
  }
  wait->awaiting_answer = true;

  // An answer handed over is this relay's, whatever happened since: the tunnel may have ended
  // or the deadline passed in the same loop turn, after the hand-over.
  std::optional<Message> message;
  if (!wait->answer.try_receive(message)) {
    wait->check();
    auto [ec, received] = co_await wait->answer.receive(wait->stop.slot());
    if (ec) {
      wait->check();
      tunnel_gone();
    }
    message.emplace(std::move(received));
  }
  wait->awaiting_answer = false;
  auto& response = std::get<Response>(*message);

  // The gateway frames the body itself.
  response.headers.erase("Content-Length");
  response.headers.erase("Transfer-Encoding");
  drop_hop_by_hop(response.headers);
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
