#pragma once
// The HTTP/1.1 server: one accept task per listening socket, one task per connection, requests
// one after another on a connection, keep-alive, and the handler chain.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"

namespace HTTP {

struct Limits {
  std::size_t request_line = 8192;      // longer: 414
  std::size_t header_block = 16384;     // larger: 431
  std::size_t chunk_line = 4096;        // chunk size with its extensions; longer: 400
  std::size_t trailers = 16384;         // trailer section of a chunked body; larger: 431
  std::size_t body = 64 * 1024 * 1024;  // decompressed size included; larger: 413
  std::chrono::seconds idle{60};        // keep-alive wait for the next request
  std::chrono::seconds head{30};        // to receive one whole request head
};

class Server {
 public:
  // Links each handler's next to the one after it (the last has none). Handlers are not owned.
  // Each request's context is built as `context_type`.
  explicit Server(std::vector<Handler*> handlers, Limits limits = {},
                  ContextType context_type = ContextType::of<Context>());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds as the application's run does: every resolved address in order,
  // SO_REUSEADDR, backlog 128; the first that binds and listens is kept. Fails with
  // std::runtime_error carrying the exact texts ("Could not bind to 'h:p': Address in use",
  // "Hostname lookup for h failed: ...", ...).
  boost::asio::ip::tcp::endpoint bind_tcp(const std::string& host, std::int32_t port);

  // One accept task per bound socket; returns when every accept task has ended.
  boost::asio::awaitable<void> listen();

  // Closes the listening sockets (their accept tasks end); connections go on.
  void close();

  const Limits& limits() const { return limits_; }

 private:
  struct Impl;
  std::vector<Handler*> handlers_;
  Limits limits_;
  ContextType context_type_;
  // A list: each accept task holds its acceptor by reference, and a later bind adds one.
  std::list<boost::asio::ip::tcp::acceptor> acceptors_;
};

}  // namespace HTTP
