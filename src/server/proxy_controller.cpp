#include "server/proxy_controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "platform/json.hpp"
#include "server/message_channel.hpp"
#include "server/state.hpp"
#include "shared/messages.hpp"
#include "uuix.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"

using namespace boost::asio::experimental::awaitable_operators;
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

std::string request_path(const HTTP::Request& request) {
  std::string path = request.path.empty() ? std::string("/") : request.path;
  if (!request.query.empty()) {
    path += '?';
    path += request.query;
  }
  return path;
}

[[noreturn]] void tunnel_gone() { throw Weir::Exceptions::Generic(502, "The tunnel has closed."); }
[[noreturn]] void tunnel_silent() {
  throw Weir::Exceptions::Generic(504, "The tunnel did not answer in time.");
}

}  // namespace

boost::asio::awaitable<void> ProxyController::relay(HTTP::Context& context) {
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

boost::asio::awaitable<void> ProxyController::exchange(HTTP::Context& context,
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
  auto answer = std::make_shared<MessageChannel>(executor);
  co_await State::set_channel(pending_key, answer);
  // Closed on every way out, so a late or second Response for this id fails at once.
  struct CloseOnExit {
    MessageChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_answer{*answer};

  auto& http = context.request;
  if (http.has_body()) {
    // Awaited outside the condition: g++ 12 mishandles a co_await inside an if.
    auto text = co_await http.read_body();
    if (text) {
      request.body = read_body_value(std::move(*text));
    }
  }
  request.method = http.method;
  request.path = request_path(http);
  // The relay is the last reader of the request's headers: they move into the message.
  request.headers = std::move(http.headers);

  boost::asio::steady_timer deadline(executor, timeout_);

  Message outgoing{std::move(request)};
  // The losing side of each race is cancelled; as_tuple keeps that from being an exception.
  const auto tick = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto handed = co_await (tunnel->send(std::move(outgoing)) || deadline.async_wait(tick));
  if (handed.index() == 1) {
    tunnel_silent();
  }
  if (std::get<0>(handed)) {
    tunnel_gone();
  }

  auto received =
      co_await (answer->receive() || tunnel->wait_closed() || deadline.async_wait(tick));
  if (received.index() == 1) {
    tunnel_gone();
  }
  if (received.index() == 2) {
    tunnel_silent();
  }
  auto [ec, message] = std::move(std::get<0>(received));
  if (ec) {
    tunnel_gone();
  }
  auto& response = std::get<Response>(message);

  // The gateway frames the body itself.
  response.headers.erase("Content-Length");
  response.headers.erase("Transfer-Encoding");
  // A 1xx status cannot be the final answer to a request.
  if (response.status_code >= 100 && response.status_code < 200) {
    throw Weir::Exceptions::Generic(502, "The tunnel answered with an interim status.");
  }

  Ctx::put_status(context, response.status_code);
  Ctx::merge_resp_headers(context, response.headers);
  if (!response.body) {
    Ctx::text(context);
  } else if (auto* value = std::get_if<JSON::Value>(&*response.body)) {
    Ctx::json(context, *value);
  } else {
    Ctx::text(context, std::get<std::string>(*response.body));
  }
}
