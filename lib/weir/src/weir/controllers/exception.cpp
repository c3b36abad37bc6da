/*
 * Answers with the failure stored in the Weir context, as an HTML body built from its message.
 */
#include "weir/controllers/exception.hpp"

#include <optional>
#include <string>

#include "weir/extensions/context.hpp"

namespace Weir::Controllers {

namespace {

std::optional<std::string> message_of(const std::exception_ptr& failure) {
  if (!failure) {
    return std::nullopt;
  }
  // Rethrowing lets the catch read what(); a failure not derived from std::exception gives no
  // message, as does no failure at all.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<void> Exception::call(HTTP::Context& context) {
  const auto message = message_of(Context::of(context).exception);
  Extensions::Context::html(context,
                            message ? std::optional<std::string_view>(*message) : std::nullopt);
  co_return;
}

}  // namespace Weir::Controllers
