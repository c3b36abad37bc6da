// The platform HTTP server with one handler that does as little as an answer can: for
// bench/http_server, which loads it beside nginx. Every request gets status 200, the header
// "X-Load: 1" and an 11-byte body. Nothing is logged per request.
// Usage: http_minimal PORT

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"

namespace {

// The same bytes as the other benchmark targets answer: "hello" padded with "x".
constexpr std::string_view kBody = "helloxxxxxx";

class Minimal : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    context.response.headers().set("X-Load", "1");
    context.response.write(kBody);
    co_return;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::int32_t port = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    std::fprintf(stderr, "usage: http_minimal PORT\n");
    return 2;
  }
  Runtime::initialize();
  Minimal minimal;
  HTTP::Server server({&minimal});
  try {
    server.bind_tcp("127.0.0.1", port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Runtime::exit(1);
  }
  Runtime::spawn(server.listen(), "listen");
  Runtime::run();
  Runtime::exit(0);
}
