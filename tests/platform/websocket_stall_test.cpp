// A peer that stops taking what is sent: the connection's writes, its close and its pongs are
// bounded, and a slow but live reader is never cut. Real sockets with small buffers, so a
// write blocks after a few hundred KiB, and short limits.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/websocket.hpp"
#include "platform/websocket_frame.hpp"
#include "run_co.hpp"
#include "socket_pair.hpp"
#include "waits.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using HTTP::WebSocket::Connection;
using HTTP::WebSocket::Limits;
using HTTP::WebSocket::Opcode;
using testing_support::pause;
using testing_support::run_co;
using testing_support::settle;
using testing_support::socket_pair;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Small enough that a write of a MiB blocks at once.
constexpr testing_support::PairBuffers STALLING{4096, 16384};

Limits limits(std::chrono::milliseconds write_stall, std::chrono::milliseconds close_wait) {
  Limits result;
  result.write_stall = write_stall;
  result.close_wait = close_wait;
  return result;
}

std::shared_ptr<Connection> connection(tcp::socket socket, const Limits& bounds) {
  return std::make_shared<Connection>(HTTP::RawConnection{std::move(socket), {}}, bounds);
}

// The error a send or close failed with; none when it went through.
template <class Operation>
asio::awaitable<boost::system::error_code> outcome(Operation operation) {
  try {
    co_await operation();
  } catch (const boost::system::system_error& failure) {
    co_return failure.code();
  }
  co_return boost::system::error_code{};
}

// Everything the peer receives until its connection ends, and how it ended.
struct Drained {
  std::string bytes;
  boost::system::error_code end;
};

asio::awaitable<Drained> drain(tcp::socket& socket) {
  Drained drained;
  std::array<char, 65536> buffer;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    drained.bytes.append(buffer.data(), n);
    if (ec) {
      drained.end = ec;
      co_return drained;
    }
  }
}

TEST(WebSocketStall, AWriteThePeerTakesNothingOfDropsTheConnection) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair(STALLING);
    auto conn = connection(std::move(server), limits(300ms, 300ms));
    boost::system::error_code received;
    auto receive = [&]() -> asio::awaitable<void> {
      std::array<char, 64> buffer;
      auto [ec, chunk] = co_await conn->receive(buffer);
      received = ec;
    };
    boost::system::error_code sent;
    auto send = [&]() -> asio::awaitable<void> {
      const std::string payload(1 << 20, 'x');
      sent = co_await outcome([&] { return conn->send(Opcode::Binary, payload); });
    };
    const auto start = Clock::now();
    co_await (receive() && send());
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(sent, asio::error::timed_out);
    EXPECT_EQ(received, asio::error::timed_out) << "the receive must say why the connection ended";
    EXPECT_EQ(conn->failure(), asio::error::timed_out);
    EXPECT_TRUE(conn->closed());
    // Reset, not closed: the kernel holds none of the bytes the peer never took.
    const Drained drained = co_await drain(client);
    EXPECT_EQ(drained.end, asio::error::connection_reset);
  });
}

// Behind a large send buffer a slow reader lets a blocked write go on only every second or so,
// far less often than the bound; the bytes it takes still count as progress.
TEST(WebSocketStall, ASlowReaderIsNeverCut) {
  constexpr std::size_t PAYLOAD = 1 << 20;
  run_co(
      []() -> asio::awaitable<void> {
        auto sockets = co_await socket_pair({4096, 256 * 1024});
        tcp::socket& client = sockets.client;
        auto conn = connection(std::move(sockets.server), limits(200ms, 200ms));
        boost::system::error_code sent;
        auto send = [&]() -> asio::awaitable<void> {
          const std::string payload(PAYLOAD, 's');
          sent = co_await outcome([&] { return conn->send(Opcode::Binary, payload); });
        };
        std::size_t read = 0;
        auto read_slowly = [&]() -> asio::awaitable<void> {
          std::array<char, 8192> buffer;
          while (read < PAYLOAD + HTTP::WebSocket::MAX_FRAME_HEADER) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
            read += n;
            if (ec) {
              break;
            }
            co_await pause(20ms);
          }
        };
        co_await (send() && read_slowly());
        EXPECT_FALSE(sent) << sent.message();
        EXPECT_FALSE(conn->closed());
        EXPECT_EQ(read, PAYLOAD + HTTP::WebSocket::MAX_FRAME_HEADER);
      },
      60s);
}

// The close waits a short while for the writer before it, then drops the connection: that
// writer's stuck write ends with it.
TEST(WebSocketStall, ACloseGivesUpOnAStuckWrite) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair(STALLING);
    auto conn = connection(std::move(server), limits(30s, 300ms));
    boost::system::error_code sent;
    auto send = [&]() -> asio::awaitable<void> {
      const std::string payload(1 << 20, 'x');
      sent = co_await outcome([&] { return conn->send(Opcode::Binary, payload); });
    };
    boost::system::error_code closed;
    Clock::duration waited{};
    auto close = [&]() -> asio::awaitable<void> {
      co_await settle();  // the send is stuck by now
      const auto start = Clock::now();
      closed = co_await outcome([&] { return conn->close(1000, "bye"); });
      waited = Clock::now() - start;
    };
    co_await (send() && close());
    EXPECT_EQ(closed, asio::error::timed_out);
    EXPECT_GE(waited, 300ms);
    EXPECT_TRUE(sent) << "the stuck write must end with the connection";
    const Drained drained = co_await drain(client);
    EXPECT_EQ(drained.end, asio::error::connection_reset);
  });
}

// A close frame that finds the send buffer full waits at most close_wait for room, however
// often a slow reader takes a little: the bound is on the whole write, not on progress.
TEST(WebSocketStall, ACloseWritesWithinItsBoundBehindASlowReader) {
  run_co(
      []() -> asio::awaitable<void> {
        auto sockets = co_await socket_pair({4096, 256 * 1024});
        tcp::socket& client = sockets.client;
        // The kernel's queue is full before the connection writes anything.
        sockets.server.non_blocking(true);
        const std::string filler(64 * 1024, 'f');
        for (boost::system::error_code ec; !ec;) {
          sockets.server.write_some(asio::buffer(filler), ec);
        }
        auto conn = connection(std::move(sockets.server), limits(30s, 300ms));
        bool closing = true;
        // Takes 1 KiB every 20 ms: progress far more often than the bound, room for the
        // frame only after seconds.
        auto read_slowly = [&]() -> asio::awaitable<void> {
          std::array<char, 1024> buffer;
          while (closing) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
              break;
            }
            co_await pause(20ms);
          }
        };
        boost::system::error_code closed;
        Clock::duration waited{};
        auto close = [&]() -> asio::awaitable<void> {
          const auto start = Clock::now();
          closed = co_await outcome([&] { return conn->close(1000, "bye"); });
          waited = Clock::now() - start;
          closing = false;
        };
        co_await (close() && read_slowly());
        EXPECT_EQ(closed, asio::error::timed_out);
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 1500ms) << "the close waited for room past its bound";
      },
      60s);
}

// Ending the connection while a write is stuck resets it; with no write under way it closes as
// before, and the peer reads a clean end.
TEST(WebSocketStall, AbortResetsOnlyAStuckWrite) {
  for (const bool stuck : {false, true}) {
    run_co([stuck]() -> asio::awaitable<void> {
      auto [server, client] = co_await socket_pair(STALLING);
      auto conn = connection(std::move(server), limits(30s, 30s));
      auto send = [&]() -> asio::awaitable<void> {
        if (stuck) {
          const std::string payload(1 << 20, 'x');
          co_await outcome([&] { return conn->send(Opcode::Binary, payload); });
        }
      };
      auto abort = [&]() -> asio::awaitable<void> {
        co_await settle();
        conn->abort();
      };
      co_await (send() && abort());
      const Drained drained = co_await drain(client);
      const boost::system::error_code expected =
          stuck ? boost::system::error_code(asio::error::connection_reset)
                : boost::system::error_code(asio::error::eof);
      EXPECT_EQ(drained.end, expected) << (stuck ? "stuck" : "idle");
    });
  }
}

// A pong never waits for the write under way: it goes once the turn frees, answering the
// newest ping only, and frames keep coming in meanwhile.
TEST(WebSocketStall, APongWaitsForTheTurnWithTheNewestPayload) {
  constexpr std::size_t PAYLOAD = 512 * 1024;
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair(STALLING);
    tcp::socket& client = sockets.client;
    auto conn = connection(std::move(sockets.server), limits(30s, 30s));
    auto send = [&]() -> asio::awaitable<void> {
      const std::string payload(PAYLOAD, 'b');
      co_await conn->send(Opcode::Binary, payload);
    };
    std::string wire;
    auto ping_then_read = [&]() -> asio::awaitable<void> {
      co_await settle();  // the send is stuck by now
      Connection::pong(conn, "first");
      Connection::pong(conn, "second");
      // The peer's frames are read while the write is stuck.
      const std::string text = "\x81\x05hello";
      co_await asio::async_write(client, asio::buffer(text), asio::use_awaitable);
      std::array<char, 64> buffer;
      auto [ec, chunk] = co_await conn->receive(buffer);
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(buffer.data(), chunk.size), "hello");
      const std::size_t expected =
          HTTP::WebSocket::MAX_FRAME_HEADER + PAYLOAD + 2 + std::string("second").size();
      wire.resize(expected);
      co_await asio::async_read(client, asio::buffer(wire), asio::use_awaitable);
    };
    co_await (send() && ping_then_read());
    EXPECT_EQ(wire.substr(HTTP::WebSocket::MAX_FRAME_HEADER + PAYLOAD),
              HTTP::WebSocket::encode_frame(Opcode::Pong, "second"));
    conn->abort();
    const Drained rest = co_await drain(client);
    EXPECT_EQ(rest.bytes, "") << "one pong only";
  });
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(WebSocketStall, TheKernelWatchesThePeer) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    const int fd = server.native_handle();
    Limits bounds;
    bounds.keepalive_idle = 7s;
    bounds.keepalive_interval = 3s;
    bounds.keepalive_probes = 4;
    bounds.user_timeout = 12345ms;
    Connection conn(HTTP::RawConnection{std::move(server), {}}, bounds);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 12345);
    // The defaults a tunnel gets.
    auto [other, other_client] = co_await socket_pair();
    const int default_fd = other.native_handle();
    Connection defaults(HTTP::RawConnection{std::move(other), {}});
    EXPECT_EQ(int_option(default_fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(int_option(default_fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(default_fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(default_fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 40000);
  });
}

}  // namespace
