#include "weir/handlers/exception.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/runtime.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"
#include "weir/minuscule/exception_page.hpp"

namespace Weir::Handlers {

namespace {

// A handler that had already set one of these keeps it for an ordinary failure.
bool kept_status(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 500:
      return true;
    default:
      return false;
  }
}

// The registry key of a failure; a failure that is no std::exception has none.
std::optional<std::string> class_name(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Runtime::class_name_of(e);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Exception::Exception(std::string environment) : environment_(std::move(environment)) {}

void Exception::register_handler(std::string class_name, HTTP::Handler& handler) {
  handlers_.insert_or_assign(std::move(class_name), &handler);
}

boost::asio::awaitable<void> Exception::call(HTTP::Context& context) {
  std::exception_ptr failure;
  std::optional<std::int32_t> http_status;  // set for a framework HTTP exception
  try {
    co_await call_next(context);
    co_return;
  } catch (const Exceptions::Base& http) {
    failure = std::current_exception();
    http_status = http.status_code();
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the catch: a failure while settling or writing the answer goes to the server.
  if (!kept_status(context.response.status())) {
    context.response.set_status(500);
  }
  if (http_status) {
    context.response.set_status(*http_status);
    co_await call_exception(context, failure, *http_status);
  } else {
    co_await call_exception(context, failure, context.response.status());
  }
}

boost::asio::awaitable<void> Exception::call_exception(HTTP::Context& context,
                                                       std::exception_ptr failure,
                                                       std::int32_t status_code) {
  if (context.response.closed()) {
    co_return;
  }
  // An empty registry (the usual case) needs no name: finding it rethrows the failure.
  const auto name = handlers_.empty() ? std::nullopt : class_name(failure);
  if (name) {
    if (const auto it = handlers_.find(*name); it != handlers_.end()) {
      context.response.set_status(status_code);
      Context::of(context).exception = failure;
      co_await it->second->call(context);
      co_return;
    }
  }
  if (environment_ == "production") {
    Extensions::Context::html(context, PRODUCTION_BODY);
    co_return;
  }
  Extensions::Context::html(context);
  const std::string page = Minuscule::render_exception_page(context, failure);
  context.response.write(page);
}

}  // namespace Weir::Handlers
