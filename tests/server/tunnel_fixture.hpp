#pragma once
// A tunnel endpoint and relays over a real socket, for tests that play the tunnel client with
// raw frames: they control exactly what arrives in one write.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway_fixture.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_frame.hpp"
#include "run_co.hpp"
#include "server/gateway_context.hpp"
#include "server/message_channel.hpp"
#include "server/proxy_controller.hpp"
#include "server/socket_controller.hpp"
#include "server/state.hpp"
#include "shared/messages.hpp"
#include "socket_pair.hpp"
#include "uuix.hpp"
#include "waits.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace tunnel_testing {

using testing_support::pause;
using testing_support::until;

namespace asio = boost::asio;
using asio::ip::tcp;
using HTTP::WebSocket::Opcode;
using namespace std::chrono_literals;

struct Frame {
  Opcode opcode;
  std::string payload;
};

// Reads one unmasked server frame.
inline asio::awaitable<Frame> read_frame(tcp::socket& client) {
  unsigned char head[2];
  co_await asio::async_read(client, asio::buffer(head), asio::use_awaitable);
  std::uint64_t size = head[1] & 0x7F;
  if (size >= 126) {
    unsigned char extended[8];
    const std::size_t bytes = size == 126 ? 2 : 8;
    co_await asio::async_read(client, asio::buffer(extended, bytes), asio::use_awaitable);
    size = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      size = (size << 8) | extended[i];
    }
  }
  std::string payload(size, '\0');
  co_await asio::async_read(client, asio::buffer(payload), asio::use_awaitable);
  co_return Frame{static_cast<Opcode>(head[0] & 0x0F), std::move(payload)};
}

inline std::string close_frame(std::optional<std::uint16_t> code) {
  return HTTP::WebSocket::encode_frame(Opcode::Close, HTTP::WebSocket::close_payload(code, ""));
}

inline std::string response_frame(const std::string& id, int status, const std::string& body) {
  Response response;
  response.id = id;
  response.status_code = status;
  response.headers.add("X-Id", id);
  response.body = body;
  return HTTP::WebSocket::encode_frame(Opcode::Text, write_message(Message{std::move(response)}));
}

struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> x_id;
};

// Names from a list, for the redraw tests; the last one repeats.
inline std::function<std::string()> names(std::vector<std::string> list) {
  auto left = std::make_shared<std::deque<std::string>>(list.begin(), list.end());
  return [left] {
    std::string name = left->front();
    if (left->size() > 1) {
      left->pop_front();
    }
    return name;
  };
}

class TunnelEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::start_gateway_tables();
    name_ = testing_support::unique_name("tolv-e");
  }

  // Upgrades the server end of a fresh socket pair and runs the receive loop on it; `ended`
  // is set when the loop returns, `failure` holds what it raised.
  asio::awaitable<tcp::socket> open(SocketController& controller, std::string buffered = {},
                                    testing_support::PairBuffers buffers = {}) {
    auto pair = co_await testing_support::socket_pair(buffers);
    context_ = std::make_unique<GatewayContext>();
    context_->set_name(name_);
    auto connection = std::make_shared<HTTP::WebSocket::Connection>(
        HTTP::RawConnection{std::move(pair.server), std::move(buffered)}, controller.limits());
    // Named first: g++ 12 mishandles a temporary closure with captures in a full expression
    // that also holds a co_await.
    auto loop = [this, &controller, connection]() -> asio::awaitable<void> {
      try {
        co_await controller.run(*context_, connection);
      } catch (...) {
        failure_ = std::current_exception();
      }
      ended_ = true;
    };
    asio::co_spawn(Runtime::executor(), std::move(loop), asio::detached);
    co_return std::move(pair.client);
  }

  // Starts a relay to this tunnel; its answer lands in `answers_[slot]`. `pad` bytes of header
  // make its request as large as a body would.
  void start_relay(ProxyController& proxy, std::size_t slot, std::string path,
                   std::size_t pad = 0) {
    if (answers_.size() <= slot) {
      answers_.resize(slot + 1);
    }
    asio::co_spawn(
        Runtime::executor(),
        [this, &proxy, slot, path, pad]() -> asio::awaitable<void> {
          GatewayContext context;
          context.request.method = "GET";
          context.request.path = path;
          if (pad != 0) {
            context.request.headers.add("X-Pad", std::string(pad, 'p'));
          }
          context.set_name(name_);
          Answer answer;
          try {
            co_await proxy.relay(context);
            answer.status = context.response.status();
            answer.body = context.response.buffered();
            answer.x_id = context.response.headers().get_opt("X-Id");
          } catch (const Weir::Exceptions::Base& failure) {
            answer.status = failure.status_code();
          } catch (...) {
            answer.status = 500;  // what the exception handler answers ("channel not found")
          }
          answers_[slot] = std::move(answer);
        },
        asio::detached);
  }

  // One relay through the tunnel, answered by the client as soon as it has the request: the
  // request, once the relay has its answer in `answers_[slot]`.
  asio::awaitable<Request> answer_one(ProxyController& proxy, tcp::socket& client, std::size_t slot,
                                      std::string path, int status, std::string body) {
    start_relay(proxy, slot, std::move(path));
    Request request = co_await take(client);
    const std::string answer = response_frame(request.id, status, body);
    co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
    co_await until([&] { return answers_.size() > slot && answers_[slot]; });
    co_return request;
  }

  // Reads the next request off the tunnel.
  static asio::awaitable<Request> take(tcp::socket& client) {
    const Frame frame = co_await read_frame(client);
    EXPECT_EQ(frame.opcode, Opcode::Text);
    co_return std::get<Request>(read_message(frame.payload));
  }

  bool answered(std::size_t count) const {
    if (answers_.size() < count) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!answers_[i]) {
        return false;
      }
    }
    return true;
  }

  std::string name_;
  std::unique_ptr<GatewayContext> context_;
  std::vector<std::optional<Answer>> answers_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace tunnel_testing
