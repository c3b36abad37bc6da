/*
 * Accepts TCP connections and starts one task per connection, which runs the chain of handlers
 * from its first handler. The constructor links the handlers in order through set_next. listen
 * runs one accept loop per acceptor and returns only after every loop has ended, which close
 * brings about by closing the acceptors.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "http_connection.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace HTTP {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// These errors mean the process or the system ran out of descriptors or memory, which an immediate
// retry cannot cure.
bool descriptors_exhausted(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// `acceptor` is one of the server's, which stay where they are while it listens.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Handler* first, Limits limits,
                                  ContextType context_type) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      // Closing the acceptor aborts the pending accept. That error, or an acceptor found closed,
      // ends the loop quietly.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      // The failure goes as text: with every descriptor taken, nothing else may need one.
      Log::Data data;
      data.push_back(Log::Item{"error", ec.message()});
      co_await detail::server_log().error("Error while connecting a new socket", std::move(data));
      if (descriptors_exhausted(ec)) {
        // Nothing can be accepted until a descriptor is freed: wait instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm so small responses are not held back. If setting the option
    // fails, the connection is still served.
    socket.set_option(tcp::no_delay(true), ignored);
    Runtime::spawn(detail::serve_connection(std::move(socket), first, limits, context_type),
                   "http.connection");
  }
}

}  // namespace

struct Server::Impl {
  static Handler* first(const Server& server) { return server.handlers_.front(); }
};

// Throws on an empty list. Otherwise each handler's next is the one after it, and the last one's
// next is null.
Server::Server(std::vector<Handler*> handlers, Limits limits, ContextType context_type)
    : handlers_(std::move(handlers)), limits_(limits), context_type_(context_type) {
  if (handlers_.empty()) {
    throw std::invalid_argument("An HTTP server needs at least one handler");
  }
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    handlers_[i]->set_next(i + 1 < handlers_.size() ? handlers_[i + 1] : nullptr);
  }
}

Server::~Server() { close(); }

asio::awaitable<void> Server::listen() {
  if (acceptors_.empty()) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Woken when the last accept task ends.
  auto all_ended = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  // Counts the loops still running. Each completion, whether its loop returned or threw, takes one
  // off.
  auto running = std::make_shared<std::size_t>(acceptors_.size());
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(executor, accept_loop(acceptor, Impl::first(*this), limits_, context_type_),
                   [all_ended, running](std::exception_ptr) {
                     if (--*running == 0) {
                       all_ended->cancel();
                     }
                   });
  }
  co_await all_ended->async_wait(kAsTuple);
}

// Closing each acceptor ends its loop, and listen returns once all of them have ended. Errors are
// ignored, so the destructor may call this again after an explicit close.
void Server::close() {
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
}

}  // namespace HTTP
