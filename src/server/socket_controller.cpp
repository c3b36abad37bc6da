#include "server/socket_controller.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "server/gateway_context.hpp"
#include "server/pipes.hpp"
#include "server/state.hpp"
#include "shared/messages.hpp"

using HTTP::WebSocket::Opcode;

SocketController* SocketController::instance = nullptr;

namespace {

// Relays that are already waiting when the task takes a message go out in the same write, up
// to this many messages: a tunnel under load pays one system call for many requests, and a
// very long queue still cannot grow one write without bound.
constexpr std::size_t BATCH_MESSAGES = 64;
constexpr std::size_t KEPT_TEXT_ROOM = 16 * 1024;

// Takes the messages whose relays are already waiting, up to the batch bound, and writes each
// as text into `texts`; returns how many. A plain function, so the sender task's frame holds no
// message while the tunnel is idle (see docs/design.md, "Frames an idle tunnel holds").
std::size_t take_batch(MessageChannel& channel, std::vector<std::string>& texts) {
  std::size_t count = 0;
  std::optional<Message> message;
  while (count < BATCH_MESSAGES && channel.try_receive(message)) {
    if (texts.size() == count) {
      texts.emplace_back();
    }
    std::string& text = texts[count];
    text.clear();
    try {
      write_message(*message, text);
      ++count;
    } catch (const JSON::NestingError&) {
      // The relay sends over-deep bodies as text, so this cannot happen; if it ever does, the
      // message is dropped rather than holding up the tunnel's other requests.
    }
    message.reset();
  }
  return count;
}

boost::asio::awaitable<void> send_messages(std::shared_ptr<HTTP::WebSocket::Connection> connection,
                                           std::shared_ptr<MessageChannel> channel) {
  // Reused for every batch: the texts keep their room, so a steady load allocates nothing here.
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  for (;;) {
    const bool ready = co_await channel->wait_for_sender();
    if (!ready) {
      co_return;  // the tunnel has ended
    }
    // With other relays under way on this tunnel, the reads of their clients' next requests
    // are likely among the handlers the loop has ready now: a post runs after those, so the
    // requests they hand over meanwhile go in this write too, one system call (and one read
    // for the tunnel client) for all of them. A lone relay's request goes at once.
    if (channel->watched_by_several()) {
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    const std::size_t count = take_batch(*channel, texts);
    if (count == 0) {
      continue;  // the waiting relay gave up first
    }
    views.assign(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(count));
    // A failed write ends the task; the receive loop sees the broken connection and ends the
    // tunnel, which wakes the relays that handed these messages over.
    co_await connection->send_all(Opcode::Text, views);
    // A large body's room is given back, so an idle tunnel does not keep it.
    for (std::size_t i = 0; i < count; ++i) {
      if (texts[i].capacity() > KEPT_TEXT_ROOM) {
        std::string().swap(texts[i]);
      }
    }
  }
}

}  // namespace

void channel_to_socket(std::shared_ptr<HTTP::WebSocket::Connection> connection,
                       std::shared_ptr<MessageChannel> channel) {
  Runtime::spawn(send_messages(std::move(connection), std::move(channel)), "channel_to_socket");
}

std::function<std::string()> SocketController::default_draw() { return SocketNamePipe::draw_name; }

SocketController::SocketController(std::function<std::string()> draw_name,
                                   HTTP::WebSocket::Limits limits)
    : Weir::Controllers::WebSocket(limits), draw_name_(std::move(draw_name)) {}

boost::asio::awaitable<void> SocketController::on_open(
    HTTP::Context& http_context, std::shared_ptr<HTTP::WebSocket::Connection> connection) {
  auto& context = GatewayContext::of(http_context);
  auto channel = std::make_shared<MessageChannel>();
  tunnels_[&context] = Tunnel{channel, false};
  channel_to_socket(connection, channel);

  // A drawn name may belong to an open tunnel already: draw again, so every tunnel that is
  // told a name owns it.
  auto outcome = co_await State::set_channel(context.name(), channel);
  for (int tries = 1; outcome == State::Outcome::name_taken && tries < NAME_TRIES; ++tries) {
    context.set_name(draw_name_());
    outcome = co_await State::set_channel(context.name(), channel);
  }
  if (outcome != State::Outcome::success) {
    // The connection is closed from here on: its receive fails at once, so no frame it had
    // already sent is read under a name another tunnel owns.
    co_await connection->close(1013, "Try Again Later");
    co_return;
  }
  tunnels_[&context].registered = true;

  Setting setting;
  setting.key = "name";
  setting.value = context.name();
  const std::string text = write_message(Message{std::move(setting)});
  co_await connection->send(Opcode::Text, text);

  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Info)) {
    Log::Data data{{"name", context.name()}};
    co_await log.info("Connection opened", std::move(data));
  }
}

boost::asio::awaitable<void> SocketController::on_message(
    HTTP::Context& http_context, std::shared_ptr<HTTP::WebSocket::Connection>, std::string text) {
  auto& context = GatewayContext::of(http_context);
  auto message = read_message(text);
  auto* response = std::get_if<Response>(&message);
  if (response == nullptr) {
    throw std::runtime_error("ERROR: unknown message type");
  }
  // Only this tunnel's own pending keys can be reached: the key starts with its name.
  std::string key = context.name();
  key += ':';
  key += response->id;
  auto relay = co_await State::get_channel_opt(key);
  if (relay) {
    // A relay closes its channel the moment it has its answer (or gives up), so a second
    // response for one id fails here at once instead of holding up the connection.
    Message answer{std::move(*response)};
    // The relay is usually waiting for it already: then it is handed over at once.
    if (relay->try_send(answer)) {
      co_return;
    }
    const auto ec = co_await relay->send(std::move(answer));
    if (!ec) {
      co_return;
    }
  }
  // A relay that gave up waiting told its tunnel, before its key went: the late answer is
  // dropped and the tunnel goes on.
  const std::string_view id = std::string_view(key).substr(context.name().size() + 1);
  const auto found = tunnels_.find(&context);
  if (found == tunnels_.end() || !found->second.channel->take_given_up(id)) {
    throw std::runtime_error("channel not found");
  }
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Debug)) {
    Log::Data data{{"name", context.name()}, {"id", std::string(id)}};
    co_await log.debug("Late response dropped", std::move(data));
  }
}

boost::asio::awaitable<void> SocketController::on_ping(
    HTTP::Context&, std::shared_ptr<HTTP::WebSocket::Connection> connection, std::string payload) {
  // RFC 6455 5.5.2: a ping is answered with a pong carrying the same payload. The pong does
  // not wait for a write under way: the answers behind the ping are read meanwhile.
  HTTP::WebSocket::Connection::pong(connection, std::move(payload));
  co_return;
}

boost::asio::awaitable<void> SocketController::on_close(
    HTTP::Context& http_context, std::shared_ptr<HTTP::WebSocket::Connection> connection, int,
    std::string) {
  auto& context = GatewayContext::of(http_context);
  // A connection that never owned its name (every draw was taken) was never opened either.
  const auto found = tunnels_.find(&context);
  if (found == tunnels_.end() || !found->second.registered) {
    co_return;
  }
  found->second.registered = false;
  co_await State::delete_channel(context.name());
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Info)) {
    // A peer that took nothing for the write bound, or that the kernel gave up on.
    if (connection->failure() == boost::asio::error::timed_out) {
      Log::Data data{{"name", context.name()}};
      co_await log.info("Connection timed out", std::move(data));
    }
    Log::Data data{{"name", context.name()}};
    co_await log.info("Connection closed", std::move(data));
  }
}

boost::asio::awaitable<void> SocketController::on_finished(
    HTTP::Context& http_context, std::shared_ptr<HTTP::WebSocket::Connection>) {
  auto& context = GatewayContext::of(http_context);
  auto found = tunnels_.find(&context);
  if (found == tunnels_.end()) {
    co_return;
  }
  Tunnel tunnel = std::move(found->second);
  tunnels_.erase(found);
  if (tunnel.registered) {
    co_await State::delete_channel(context.name());
  }
  // Wakes the sender task and every relay still waiting on this tunnel.
  tunnel.channel->close();
}
