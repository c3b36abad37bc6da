#pragma once
// Two ends of a loopback TCP connection, for tests that need a real socket on each side. The
// listening socket is gone once the pair is made, so nothing else can connect.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace testing_support {

// Where a lambda uses the sockets, name them (`tcp::socket& client = sockets.client`) rather
// than bind them: clang 14 cannot capture a structured binding.
struct SocketPair {
  boost::asio::ip::tcp::socket server;
  boost::asio::ip::tcp::socket client;
};

// Socket buffer sizes for a pair whose client stops reading: set before the connection is made,
// so that the window the client offers is small from the start (0: the system's own).
struct PairBuffers {
  int client_receive = 0;
  int server_send = 0;
};

inline boost::asio::awaitable<SocketPair> socket_pair(PairBuffers buffers = {}) {
  using boost::asio::ip::tcp;
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  client.open(tcp::v4());
  if (buffers.client_receive != 0) {
    client.set_option(boost::asio::socket_base::receive_buffer_size(buffers.client_receive));
  }
  co_await client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(boost::asio::use_awaitable);
  if (buffers.server_send != 0) {
    server.set_option(boost::asio::socket_base::send_buffer_size(buffers.server_send));
  }
  co_return SocketPair{std::move(server), std::move(client)};
}

}  // namespace testing_support
