#pragma once
// The pipes that give a request or a tunnel connection its tunnel name. One instance of each,
// built at start-up and shared by every request; neither keeps state or calls a next handler.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

// Names the tunnel a relayed request is for: the first dot-separated label of `Host`, as sent.
class HostNamePipe : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // The text before the first "." (the whole value when it has none).
  static std::string_view first_label(std::string_view host);
};

// Gives a new tunnel connection a generated name, "tolv-" and four lowercase hex digits,
// unless its context already has one.
class SocketNamePipe : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // "tolv-" and two bytes from the secure random source as four lowercase hex digits.
  static std::string draw_name();
};
