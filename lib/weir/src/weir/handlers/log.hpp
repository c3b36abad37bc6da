#pragma once
// The request-log handler: lets every request pass on, then writes one info entry with the
// status, method, resource and the time the rest of the chain took. One object shared by every
// connection task; it keeps no state between requests.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http/handler.hpp"

namespace Weir::Handlers {

class Log : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // "12.35ms", "250.0µs": milliseconds (microseconds below 1 ms) rounded to two decimals, ties
  // to even, printed as the shortest text that reads back as the same double.
  static std::string elapsed_text(std::int64_t seconds, std::int32_t nanoseconds);
  static std::string elapsed_text(std::chrono::nanoseconds elapsed);
};

}  // namespace Weir::Handlers
