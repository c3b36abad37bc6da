#include "weir/controllers/websocket.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/websocket_frame.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/routers/websocket.hpp"

namespace Weir::Controllers {

namespace asio = boost::asio;
using HTTP::WebSocket::Opcode;
using SharedConnection = std::shared_ptr<HTTP::WebSocket::Connection>;

WebSocket::WebSocket(HTTP::WebSocket::Limits limits) : limits_(limits) {}

bool WebSocket::websocket_upgrade_request(const HTTP::Context& context) {
  return Routers::WebSocket::websocket_upgrade_request(context);
}

asio::awaitable<void> WebSocket::call(HTTP::Context& context) {
  if (!websocket_upgrade_request(context)) {
    throw Exceptions::BadRequest();
  }
  const HTTP::Headers& headers = context.request.headers;
  HTTP::Response& response = context.response;

  const std::optional<std::string> version = headers.get_opt("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    response.set_status(426);
    response.headers().set("Sec-WebSocket-Version", "13");
    co_return;
  }
  const std::optional<std::string> key = headers.get_opt("Sec-WebSocket-Key");
  if (!key) {
    response.respond_with_status(400);
    co_return;
  }
  const std::string accept = HTTP::WebSocket::accept_key(*key);
  response.set_status(101);
  response.headers().set("Upgrade", "websocket");
  response.headers().set("Connection", "Upgrade");
  response.headers().set("Sec-WebSocket-Accept", accept);

  // The connection's task keeps the context alive until the procedure returns, and the
  // controller lives as long as the application. The WebSocket connection is made before the
  // procedure's task starts, so that frame does not hold the raw connection for hours.
  HTTP::Context* upgraded = &context;
  co_await response.upgrade([this, upgraded](HTTP::RawConnection raw) {
    return run(*upgraded, std::make_shared<HTTP::WebSocket::Connection>(std::move(raw), limits_));
  });
}

namespace {

// What the loop does after a chunk.
enum class After {
  receive,  // the next chunk
  end,      // the connection is done
  close,    // done, with a close frame to send whose payload is in `control`
};

// One received chunk: assembles messages and control payloads and calls the hooks. The
// chunk's bytes are at the end of `message` already (the loop's buffer places them there): a
// data chunk is kept there, any other is copied out and taken back. Kept apart from the loop, whose
// frame every open connection holds while it waits (see docs/design.md, "Frames an idle tunnel
// holds"). `controller`, `buffer`, `message` and `control` belong to the loop, which awaits this.
asio::awaitable<After> take_chunk(WebSocket& controller, HTTP::Context& context,
                                  SharedConnection connection, HTTP::WebSocket::Chunk chunk,
                                  std::string_view bytes, HTTP::WebSocket::ReceiveBuffer& buffer,
                                  std::string& message, std::string& control) {
  switch (chunk.opcode) {
    case Opcode::Text:
    case Opcode::Binary: {
      if (message.size() > WebSocket::MAX_MESSAGE_SIZE) {
        control = HTTP::WebSocket::close_payload(1009, {});
        co_return After::close;
      }
      buffer.keep();
      if (!chunk.final) {
        co_return After::receive;
      }
      {
        // The message is handed over, never copied whole. The accumulator takes fresh room of
        // the same size for one that came in several chunks, unless that is more than is worth
        // keeping, so a tunnel that once carried a large body does not hold its size while
        // idle; a message of one chunk leaves no room behind.
        std::string complete;
        complete.swap(message);
        if (complete.size() > WebSocket::RECEIVE_BUFFER_SIZE &&
            complete.size() <= WebSocket::KEPT_MESSAGE_ROOM) {
          message.reserve(complete.size());
        }
        if (chunk.opcode == Opcode::Text) {
          co_await controller.on_message(context, connection, std::move(complete));
        } else {
          co_await controller.on_binary(context, connection, std::move(complete));
        }
      }
      co_return After::receive;
    }
    case Opcode::Ping:
    case Opcode::Pong: {
      control.append(bytes);
      buffer.release();
      if (chunk.final) {
        std::string payload = std::move(control);
        control.clear();
        // No pong is sent: answering pings is left to the subclass.
        if (chunk.opcode == Opcode::Ping) {
          co_await controller.on_ping(context, connection, std::move(payload));
        } else {
          co_await controller.on_pong(context, connection, std::move(payload));
        }
      }
      co_return After::receive;
    }
    case Opcode::Close: {
      control.append(bytes);
      buffer.release();
      if (!chunk.final) {
        co_return After::receive;
      }
      const bool has_code = control.size() >= 2;
      const int code = has_code ? (static_cast<std::uint8_t>(control[0]) << 8) |
                                      static_cast<std::uint8_t>(control[1])
                                : 1005;
      if (code >= 5000) {
        throw std::invalid_argument(fmt::format("Invalid close code: {}", code));
      }
      std::string text = has_code ? control.substr(2) : control;
      co_await controller.on_close(context, connection, code, text);
      // The echo, sent once the loop has ended: the same code and text, or an empty frame when
      // none came (1005 is a code that is never sent).
      if (!has_code) {
        control.clear();
      }
      co_return After::close;
    }
    case Opcode::Continuation:
      // A continuation before any text or binary frame continues nothing.
      buffer.release();
      co_return After::receive;
  }
  co_return After::receive;
}

// The loop's calls go through these plain functions, which hand back the callee's awaitable: a
// call's arguments are temporaries, and in the loop they would each keep a place in its frame,
// which every open connection holds while it waits. Here they are moved into the callee's frame
// before the loop awaits it. What is passed by reference belongs to the loop.
asio::awaitable<void> call_on_open(WebSocket& controller, HTTP::Context& context,
                                   const SharedConnection& connection) {
  return controller.on_open(context, connection);
}

asio::awaitable<void> call_on_close_after_failure(WebSocket& controller, HTTP::Context& context,
                                                  const SharedConnection& connection) {
  return controller.on_close(context, connection, WebSocket::FAILED_RECEIVE_CODE, std::string());
}

asio::awaitable<After> handle_chunk(WebSocket& controller, HTTP::Context& context,
                                    const SharedConnection& connection,
                                    const HTTP::WebSocket::Chunk& chunk,
                                    HTTP::WebSocket::ReceiveBuffer& buffer, std::string& message,
                                    std::string& control) {
  return take_chunk(controller, context, connection, chunk,
                    std::string_view(buffer.data(), chunk.size), buffer, message, control);
}

// The close frame `payload` asks for: empty, or a code and its text.
asio::awaitable<void> send_close(const SharedConnection& connection, std::string_view payload) {
  if (payload.size() < 2) {
    return connection->close();
  }
  const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                               static_cast<std::uint8_t>(payload[1]));
  return connection->close(code, payload.substr(2));
}

// Once the loop is over: on_finished, and only then the close frame the loop asked for, which
// may have to wait for a write stuck behind a peer that reads nothing, when what the connection
// held is released already. The first failure is kept: the loop's own, if any, says more about
// why the connection ended. A frame of its own, so the loop's, which every open connection holds
// while it waits, keeps no room for these waits.
asio::awaitable<void> finish(WebSocket& controller, HTTP::Context& context,
                             const SharedConnection& connection, After after,
                             const std::string& control, std::exception_ptr& failure) {
  try {
    co_await controller.on_finished(context, connection);
  } catch (...) {
    if (!failure) {
      failure = std::current_exception();
    }
  }
  if (after == After::close) {
    try {
      co_await send_close(connection, control);
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
}

}  // namespace

// The loop is in this frame, not one of its own: every open connection holds it while it waits
// for its peer, and a second frame would be a few hundred bytes more for each of them.
asio::awaitable<void> WebSocket::run(HTTP::Context& context, SharedConnection connection) {
  std::exception_ptr failure;
  std::string control;  // a close, ping or pong payload, kept apart from the message
  After after = After::end;
  try {
    co_await call_on_open(*this, context, connection);

    // The data message being assembled. No room is taken up front: an idle tunnel holds none.
    std::string message;
    // Payload is placed straight at the end of `message`, at most RECEIVE_BUFFER_SIZE bytes a
    // chunk and only once it has come: a data chunk needs no copy into the message, and a
    // connection waiting for its peer between frames takes no room.
    HTTP::WebSocket::ReceiveBuffer buffer(message, RECEIVE_BUFFER_SIZE);
    for (;;) {
      auto [failed, chunk] = co_await connection->receive(buffer);
      if (failed) {
        co_await call_on_close_after_failure(*this, context, connection);
        break;
      }
      // Named first: g++ 12 loses reference parameters of a co_await inside an if condition.
      after = co_await handle_chunk(*this, context, connection, chunk, buffer, message, control);
      if (after != After::receive) {
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await finish(*this, context, connection, after, control, failure);
  // The socket is the connection's now, and a sender task may still hold the connection:
  // close it here, as the server closes any connection whose procedure has returned.
  connection->abort();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> WebSocket::on_open(HTTP::Context&, SharedConnection) { co_return; }

asio::awaitable<void> WebSocket::on_ping(HTTP::Context&, SharedConnection, std::string) {
  co_return;
}

asio::awaitable<void> WebSocket::on_pong(HTTP::Context&, SharedConnection, std::string) {
  co_return;
}

asio::awaitable<void> WebSocket::on_message(HTTP::Context&, SharedConnection, std::string) {
  co_return;
}

asio::awaitable<void> WebSocket::on_binary(HTTP::Context&, SharedConnection, std::string) {
  co_return;
}

asio::awaitable<void> WebSocket::on_close(HTTP::Context&, SharedConnection, int, std::string) {
  co_return;
}

asio::awaitable<void> WebSocket::on_finished(HTTP::Context&, SharedConnection) { co_return; }

}  // namespace Weir::Controllers
