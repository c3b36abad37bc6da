#include "weir/handlers/log.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>

#include "platform/log.hpp"

namespace Weir::Handlers {

namespace {

double round_two_decimals(double value) { return std::nearbyint(value * 100) / 100; }

// Shortest positional text that reads back as the same double, always with a fraction.
std::string shortest_text(double value) {
  char buffer[512];  // room for the fixed form of any double (the largest has 309 digits)
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

std::string Log::elapsed_text(std::int64_t seconds, std::int32_t nanoseconds) {
  const double ms =
      (static_cast<double>(seconds) * 1'000'000'000.0 + static_cast<double>(nanoseconds)) /
      1'000'000.0;
  if (ms >= 1.0) {
    return shortest_text(round_two_decimals(ms)) + "ms";
  }
  return shortest_text(round_two_decimals(ms * 1000)) + "\u00B5s";
}

std::string Log::elapsed_text(std::chrono::nanoseconds elapsed) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(elapsed);
  const auto nanoseconds = elapsed - seconds;
  return elapsed_text(static_cast<std::int64_t>(seconds.count()),
                      static_cast<std::int32_t>(nanoseconds.count()));
}

boost::asio::awaitable<void> Log::call(HTTP::Context& context) {
  const auto start = std::chrono::steady_clock::now();
  // A failure of the rest of the chain passes through: no entry for that request.
  co_await call_next(context);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const auto& logger = ::Log::top();
  if (!logger.enabled(::Log::Severity::Info)) {
    co_return;
  }
  const auto& request = context.request;
  std::string resource = request.path;
  if (!request.query.empty()) {
    resource += '?';
    resource += request.query;
  }
  std::string message = fmt::format("{} {} {} {}", context.response.status(), request.method,
                                    resource, elapsed_text(elapsed));
  co_await logger.info(std::move(message));
}

}  // namespace Weir::Handlers
