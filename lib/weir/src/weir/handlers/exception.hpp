#pragma once
// The first handler of the chain: runs the rest of it and turns a failure that escapes into an
// error response. A failure while that response is settled or written is not caught here; it
// goes on to the HTTP server. Writes no log entry.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "platform/http/handler.hpp"

namespace Weir::Handlers {

class Exception : public HTTP::Handler {
 public:
  // "production" (exactly) answers with a fixed text; any other environment with the
  // developer exception page.
  explicit Exception(std::string environment);

  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // Writes the error response for one failure, with `status_code` as settled by call.
  boost::asio::awaitable<void> call_exception(HTTP::Context& context, std::exception_ptr failure,
                                              std::int32_t status_code);

  // A handler that answers failures of exactly this class (a base class does not cover its
  // subclasses), in every environment. `handler` is not owned and must outlive this one.
  void register_handler(std::string class_name, HTTP::Handler& handler);

  const std::string& environment() const { return environment_; }

  static constexpr const char* PRODUCTION_BODY = "An error occured, please try again later.";

 private:
  std::map<std::string, HTTP::Handler*, std::less<>> handlers_;
  std::string environment_;
};

}  // namespace Weir::Handlers
