// Failure injection: the n-th read or write on a connection's socket fails, for n = 1, 2, ...
// until an exchange runs without reaching its failure. At every n the outcome must be a clean
// one: what the peer received is a prefix of the answer of the unfailed exchange, the code
// above the socket never takes a cut-short request or message for a whole one, and every task
// ends (run_co fails on a task left behind).
//
// The failures are made at the socket calls. This binary defines recv, recvmsg, send, sendmsg
// and accept in front of the C library's: on a descriptor under a plan each read or write that
// finds the socket ready is counted, the n-th and every later one fails with ECONNRESET, and
// the socket is shut down both ways, so waits for readiness end as they do after a reset. The
// server and the WebSocket connection thus run exactly as they do in production (the
// non-blocking write before the wait, the readiness wait before the read), over real loopback
// sockets, with no seam in their types.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chunked_body.hpp"
#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_frame.hpp"
#include "run_co.hpp"
#include "socket_pair.hpp"

namespace {

struct Plan {
  int fail_at = 0;  // the failing operation, counted from 1; 0 for none
  int counted = 0;
  bool failed = false;
};

struct Plans {
  std::map<int, Plan> by_descriptor;
  std::optional<int> next_accepted;  // fail_at for the next accepted socket
};

Plans& plans() {
  static Plans instance;
  return instance;
}

// A small send buffer, so that a large answer takes many writes (one that fills the buffer,
// then waits for room) and each is a point to fail at. (A small receive buffer would stall the
// peer's sends on TCP's zero-window probes.)
void put_under_plan(int fd, int fail_at) {
  const int size = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  plans().by_descriptor[fd] = Plan{fail_at};
}

bool ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// True when the operation on `fd` is to fail (errno is then set).
bool inject(int fd, short events) {
  auto found = plans().by_descriptor.find(fd);
  if (found == plans().by_descriptor.end()) {
    return false;
  }
  Plan& plan = found->second;
  if (!plan.failed) {
    // A call that would block is no operation yet: it only reports EAGAIN.
    if (!ready(fd, events) || ++plan.counted < plan.fail_at || plan.fail_at == 0) {
      return false;
    }
    plan.failed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  errno = ECONNRESET;
  return true;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct NextAccepted {};

// Fails the n-th operation on one socket, or on the next one accepted, while alive.
class FailCount {
 public:
  FailCount(int fd, int n) { put_under_plan(fd, n); }
  FailCount(NextAccepted, int n) { plans().next_accepted = n; }
  ~FailCount() {
    plans().by_descriptor.clear();
    plans().next_accepted.reset();
  }
  FailCount(const FailCount&) = delete;
  FailCount& operator=(const FailCount&) = delete;

  bool fired() const {
    for (const auto& [fd, plan] : plans().by_descriptor) {
      if (plan.failed) {
        return true;
      }
    }
    return false;
  }
  bool armed() const { return !plans().by_descriptor.empty(); }
};

}  // namespace

extern "C" {

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, void*, size_t, int)>("recv");
  return inject(fd, POLLIN) ? -1 : real(fd, buffer, size, flags);
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  return inject(fd, POLLIN) ? -1 : real(fd, message, flags);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, int)>("send");
  return inject(fd, POLLOUT) ? -1 : real(fd, buffer, size, flags);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  return inject(fd, POLLOUT) ? -1 : real(fd, message, flags);
}

int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next_definition<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int accepted = real(fd, address, length);
  if (accepted >= 0 && plans().next_accepted) {
    put_under_plan(accepted, *plans().next_accepted);
    plans().next_accepted.reset();
  }
  return accepted;
}

}  // extern "C"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using platform_testing::chunked;
using testing_support::run_co;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Past this many operations a sweep is taken to be stuck.
constexpr int MAX_OPERATIONS = 400;

bool is_prefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Writes `bytes` and reads until the other side closes, at once: the answer may start before
// the request is all sent, and a failed write ends nothing but itself.
awaitable<std::string> talk(tcp::socket& socket, const std::string& bytes) {
  std::string received;
  auto write = [&]() -> awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  };
  auto read = [&]() -> awaitable<void> {
    char data[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), kTuple);
      received.append(data, n);
      if (ec) {
        co_return;
      }
    }
  };
  co_await (write() && read());
  co_return received;
}

// Bytes that differ from position to position, so a piece from the wrong place shows.
std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return bytes;
}

// ---- The server: request reader, handler chain, response writer, write path ----

// Echoes a body, or streams or writes a large answer. Every body it was given is kept.
class Answers : public HTTP::Handler {
 public:
  awaitable<void> call(HTTP::Context& context) override {
    auto& response = context.response;
    const auto& path = context.request.path;
    if (path == "/stream") {
      for (char seed : {'a', 'b', 'c'}) {
        response.write(patterned(64 * 1024, seed));
        co_await response.flush();
      }
      co_return;
    }
    if (path == "/big") {
      response.write(patterned(256 * 1024, 'z'));
      co_return;
    }
    const auto body = co_await context.request.read_body();
    bodies.push_back(body.value_or(""));
    response.write("got ");
    response.write(std::to_string(bodies.back().size()) + "\n");
    response.write(bodies.back());
  }

  std::vector<std::string> bodies;
};

struct ServerCase {
  std::string name;
  std::string request;              // everything the client sends
  std::vector<std::string> bodies;  // the bodies the handler is to get, in order
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

const std::string BODY = patterned(100 * 1000, 'k');

std::vector<ServerCase> server_cases() {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\n";
  return {
      {"body_with_length",
       post + "Content-Length: " + std::to_string(BODY.size()) + "\r\nConnection: close\r\n\r\n" +
           BODY,
       {BODY}},
      {"chunked_body",
       post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(BODY, 30000),
       {BODY}},
      {"continue_then_body",
       post + "Expect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {"hello"}},
      {"streamed_answer", "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {}},
      {"large_answer", "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {}},
      {"kept_alive_then_closed",
       post + "Content-Length: 3\r\n\r\none" + post +
           "Content-Length: 3\r\nConnection: close\r\n\r\ntwo",
       {"one", "two"}},
  };
}

struct Outcome {
  std::string received;
  std::vector<std::string> bodies;
  bool fired = false;
};

// One exchange with the server whose connection fails its n-th operation (never, for 0).
Outcome serve_once(const std::string& request, int n) {
  Outcome outcome;
  Answers answers;
  run_co([&]() -> awaitable<void> {
    HTTP::Server server({&answers});
    const auto endpoint = server.bind_tcp("127.0.0.1", 0);
    asio::co_spawn(co_await asio::this_coro::executor, server.listen(), asio::detached);
    const FailCount failing(NextAccepted{}, n);
    tcp::socket client(co_await asio::this_coro::executor);
    co_await client.async_connect(endpoint, asio::use_awaitable);
    outcome.received = co_await talk(client, request);
    EXPECT_TRUE(failing.armed()) << "the server's socket was not accepted through accept()";
    outcome.fired = failing.fired();
    server.close();
  });
  outcome.bodies = answers.bodies;
  return outcome;
}

class ServerFailures : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerFailures, EveryFailingOperationEndsTheExchangeCleanly) {
  const auto& param = GetParam();
  const Outcome whole = serve_once(param.request, 0);
  ASSERT_TRUE(whole.received.starts_with("HTTP/1.1 ")) << whole.received.substr(0, 200);
  ASSERT_EQ(whole.bodies, param.bodies);
  int n = 1;
  for (; n <= MAX_OPERATIONS; ++n) {
    const Outcome failed = serve_once(param.request, n);
    if (::testing::Test::HasFailure()) {
      FAIL() << "at operation " << n;
    }
    EXPECT_TRUE(is_prefix(failed.received, whole.received))
        << "at operation " << n << " the client got: " << failed.received.substr(0, 300);
    // A body the handler was given is a whole one, never the part read before the failure.
    EXPECT_TRUE(failed.bodies.size() <= param.bodies.size() &&
                std::equal(failed.bodies.begin(), failed.bodies.end(), param.bodies.begin()))
        << "at operation " << n;
    if (!failed.fired) {
      EXPECT_EQ(failed.received, whole.received) << "no failure, yet not the whole answer";
      break;
    }
  }
  EXPECT_GT(n, 1);
  EXPECT_LE(n, MAX_OPERATIONS) << "the exchange never got past its failures";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerFailures, ::testing::ValuesIn(server_cases()),
                         [](const auto& test) { return test.param.name; });

// ---- The WebSocket connection: receive, send, close ----

std::string frame(HTTP::WebSocket::Opcode opcode, const std::string& payload, bool final = true) {
  std::string bytes = HTTP::WebSocket::encode_frame(opcode, payload);
  if (!final) {
    bytes[0] = static_cast<char>(bytes[0] & 0x7f);
  }
  return bytes;
}

struct WebSocketOutcome {
  std::string received;
  std::vector<std::string> messages;
  bool fired = false;
};

const std::vector<std::string> MESSAGES = {"hello", patterned(40 * 1000, 'w'), "fragment", "bye"};

// The client's frames: a text, a binary larger than the read and receive buffers, a text in
// two fragments, and "bye", upon which the server closes.
std::string client_frames() {
  using HTTP::WebSocket::Opcode;
  return frame(Opcode::Text, MESSAGES[0]) + frame(Opcode::Binary, MESSAGES[1]) +
         frame(Opcode::Text, "frag", false) + frame(Opcode::Continuation, "ment") +
         frame(Opcode::Text, MESSAGES[3]);
}

// The server echoes every message (a binary one as two frames) and closes on "bye"; its socket
// fails its n-th operation.
WebSocketOutcome echo_once(int n) {
  WebSocketOutcome outcome;
  run_co([&]() -> awaitable<void> {
    auto sockets = co_await testing_support::socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    const FailCount failing(server.native_handle(), n);
    HTTP::WebSocket::Connection conn(HTTP::RawConnection{std::move(server), {}});
    auto echo = [&]() -> awaitable<void> {
      std::string room;
      HTTP::WebSocket::ReceiveBuffer buffer(room, 4096);
      std::string message;
      for (;;) {
        auto [ec, chunk] = co_await conn.receive(buffer);
        if (ec) {
          break;
        }
        message.append(buffer.data(), chunk.size);
        if (!chunk.final) {
          continue;
        }
        outcome.messages.push_back(message);
        try {
          if (message == "bye") {
            co_await conn.close(1000, "done");
            break;
          }
          if (chunk.opcode == HTTP::WebSocket::Opcode::Binary) {
            // Back in two frames, gathered into one write.
            const std::string_view whole(message);
            const std::array<std::string_view, 2> halves{whole.substr(0, whole.size() / 2),
                                                         whole.substr(whole.size() / 2)};
            co_await conn.send_all(chunk.opcode, halves);
          } else {
            co_await conn.send(chunk.opcode, message);
          }
        } catch (const boost::system::system_error&) {
          break;
        }
        message.clear();
      }
      conn.abort();
    };
    auto peer = [&]() -> awaitable<void> {
      outcome.received = co_await talk(client, client_frames());
    };
    co_await (echo() && peer());
    outcome.fired = failing.fired();
  });
  return outcome;
}

TEST(WebSocketFailures, EveryFailingOperationEndsTheConnectionCleanly) {
  const WebSocketOutcome whole = echo_once(0);
  ASSERT_EQ(whole.messages, MESSAGES);
  int n = 1;
  for (; n <= MAX_OPERATIONS; ++n) {
    const WebSocketOutcome failed = echo_once(n);
    if (::testing::Test::HasFailure()) {
      FAIL() << "at operation " << n;
    }
    EXPECT_TRUE(is_prefix(failed.received, whole.received)) << "at operation " << n;
    // A message reported whole is the one sent, never its part before the failure.
    EXPECT_TRUE(failed.messages.size() <= MESSAGES.size() &&
                std::equal(failed.messages.begin(), failed.messages.end(), MESSAGES.begin()))
        << "at operation " << n;
    if (!failed.fired) {
      EXPECT_EQ(failed.received, whole.received);
      EXPECT_EQ(failed.messages, MESSAGES);
      break;
    }
  }
  EXPECT_GT(n, 1);
  EXPECT_LE(n, MAX_OPERATIONS);
}

}  // namespace
