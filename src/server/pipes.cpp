/*
 * Sets the tunnel name on the gateway context, either from the Host header's first label or as a
 * random name for a tunnel connection that has none. Each pipe logs the name only when trace
 * logging is on.
 */
#include "server/pipes.hpp"

#include <array>

#include "platform/log.hpp"
#include "platform/random.hpp"
#include "server/gateway_context.hpp"
#include "weir/extensions/context.hpp"

std::string_view HostNamePipe::first_label(std::string_view host) {
  // find gives npos for a host without a dot, and substr then keeps the whole value:
  // "abc.example.com" gives "abc".
  return host.substr(0, host.find('.'));
}

boost::asio::awaitable<void> HostNamePipe::call(HTTP::Context& http_context) {
  auto& context = GatewayContext::of(http_context);
  const auto host = Weir::Extensions::Context::get_req_header(context, "Host");
  // Replaces any earlier name; an empty Host value gives an empty name.
  context.set_name(std::string(first_label(host)));
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Trace)) {
    Log::Data data{{"name", context.name()}};
    co_await log.trace("Set name from Host header", std::move(data));
  }
}

std::string SocketNamePipe::draw_name() {
  std::array<unsigned char, 2> bytes{};
  Runtime::secure_random(bytes.data(), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "tolv-";
  for (const auto byte : bytes) {
    // High nibble, then low: the byte 0xA7 adds "a7", so two bytes make four digits.
    name += digits[byte >> 4];
    name += digits[byte & 0x0F];
  }
  return name;
}

boost::asio::awaitable<void> SocketNamePipe::call(HTTP::Context& http_context) {
  auto& context = GatewayContext::of(http_context);
  // A name already on the context wins over a drawn one.
  if (!context.has_name()) {
    context.set_name(draw_name());
  }
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Trace)) {
    Log::Data data{{"name", context.name()}};
    co_await log.trace("Set name from context", std::move(data));
  }
}
