#pragma once
// A real HTTP/1.1 client for in-process tests: one request on a fresh connection to the
// loopback address, on the loop tasks start on (a test's own under run_co). Also finds a free
// port to give a server.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "platform/runtime.hpp"

namespace testing_support {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// A port nothing listens on now: the system's choice for a socket bound to port 0, which is
// closed again before the port is returned.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Connects, sends `method target` with Host `host` and Connection close, reads the whole
// answer. A connection the server refused or dropped fails the awaiting test.
inline boost::asio::awaitable<Reply> fetch(std::uint16_t port, std::string method,
                                           std::string target, std::string host = "localhost") {
  namespace http = boost::beast::http;
  boost::asio::ip::tcp::socket socket(Runtime::context());
  co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                boost::asio::use_awaitable);
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, host);
  request.set(http::field::connection, "close");
  co_await http::async_write(socket, request, boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  // A HEAD answer carries no body whatever its Content-Length says.
  http::response_parser<http::string_body> parser;
  parser.skip(method == "HEAD");
  co_await http::async_read(socket, buffer, parser, boost::asio::use_awaitable);
  co_return parser.release();
}

}  // namespace testing_support
