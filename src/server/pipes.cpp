#include "server/pipes.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/log.hpp"
#include "weir/extensions/context.hpp"

std::string_view HostNamePipe::first_label(std::string_view host) {
  return host.substr(0, host.find('.'));
}

boost::asio::awaitable<void> HostNamePipe::call(HTTP::Context& context) {
  const auto host = Weir::Extensions::Context::get_req_header(context, "Host");
  context.set_name(std::string(first_label(host)));
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Trace)) {
    Log::Data data{{"name", context.name()}};
    co_await log.trace("Set name from Host header", std::move(data));
  }
}

std::string SocketNamePipe::draw_name() {
  std::array<unsigned char, 2> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "tolv-";
  for (const auto byte : bytes) {
    name += digits[byte >> 4];
    name += digits[byte & 0x0F];
  }
  return name;
}

boost::asio::awaitable<void> SocketNamePipe::call(HTTP::Context& context) {
  if (!context.has_name()) {
    context.set_name(draw_name());
  }
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Trace)) {
    Log::Data data{{"name", context.name()}};
    co_await log.trace("Set name from context", std::move(data));
  }
}
