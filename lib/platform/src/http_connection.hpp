#pragma once
// One client connection's task: its requests one after another, and after an upgrade the
// upgrade procedure, all in the frame of that task. The accept loop starts one per socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"

namespace HTTP::detail {

// The server's log source, "http.server".
const Log::Logger& server_log();

// Serves the connection until it ends; `first` is the head of the handler chain, which the
// application keeps for as long as the server runs.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Handler* first,
                                              Limits limits, ContextType context_type);

}  // namespace HTTP::detail
