/*
 * Gives a request's body to handlers on demand: read_body reads it once from the body source,
 * keeps it and returns a copy each time, while take_body moves it out and leaves an empty body
 * behind.
 */
#include "platform/http/request.hpp"

namespace HTTP {

boost::asio::awaitable<std::optional<std::string>> Request::read_body() {
  if (!has_body_) {
    co_return std::nullopt;
  }
  if (!body_) {
    if (body_source_ == nullptr) {
      body_.emplace();
    } else {
      body_ = co_await body_source_->read_all();
    }
  }
  co_return body_;
}

boost::asio::awaitable<std::optional<std::string>> Request::take_body() {
  if (!has_body_) {
    co_return std::nullopt;
  }
  std::optional<std::string> body;
  if (body_) {
    body = std::move(body_);
  } else if (body_source_ == nullptr) {
    body.emplace();
  } else {
    body = co_await body_source_->read_all();
  }
  body_.emplace();
  co_return body;
}

}  // namespace HTTP
