#pragma once
// The first step of every gathered write on a non-blocking socket: what the socket takes now,
// without a trip through the loop. Small answers and frames nearly always go whole here; the
// caller waits for room only when something is left, each in its own way (the HTTP connection
// under its watchdog, a WebSocket connection under its stall bound).

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace HTTP::detail {

// Writes what the socket takes of `buffers` from `first` on, and moves `first` (and the buffer
// it stops in) past what went; true once everything went. `would_block` is no failure: the
// socket is full, `first` says what is left.
inline bool write_now(boost::asio::ip::tcp::socket& socket,
                      std::span<boost::asio::const_buffer> buffers, std::size_t& first,
                      boost::system::error_code& ec) {
  ec = {};
  auto sent = socket.write_some(buffers.subspan(first), ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
  }
  while (first < buffers.size() && sent >= buffers[first].size()) {
    sent -= buffers[first].size();
    ++first;
  }
  if (first < buffers.size()) {
    buffers[first] += sent;
  }
  return first == buffers.size();
}

}  // namespace HTTP::detail
