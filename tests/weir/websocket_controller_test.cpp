/*
 * Tests the WebSocket controller in two stages. First, call() runs on a prepared request context
 * to check the handshake. Then the upgrade procedure taken from the response runs over a real
 * loopback socket pair, while a client coroutine writes prepared frames, half-closes its side and
 * reads back everything the server sends. Journal overrides every hook to record the call order
 * per connection, so the sequence of hook calls and the bytes on the wire can be compared with
 * tables. Further tests cover the message-size bound, a rejected close code and two connections
 * sharing one controller.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "socket_pair.hpp"
#include "weir/controllers/websocket.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Conn = std::shared_ptr<HTTP::WebSocket::Connection>;
using testing_support::socket_pair;
using weir_testing::make_context;

constexpr std::string_view KEY = "dGhlIHNhbXBsZSBub25jZQ==";

// Passing `extra` replaces both default headers, so the refused cases control exactly which
// version and key lines are present.
weir_testing::RequestSpec handshake_request(
    std::vector<std::pair<std::string, std::string>> extra = {
        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", std::string(KEY)}}) {
  auto request = weir_testing::upgrade_request("/socket");
  for (auto& header : extra) {
    request.headers.push_back(std::move(header));
  }
  return request;
}

// ---- handshake -------------------------------------------------------------------------------

TEST(WebSocketHandshake, NoUpgradeRequestIsABadRequest) {
  Weir::Controllers::WebSocket controller;
  auto context = make_context({"GET", "/socket", {{"Sec-WebSocket-Version", "13"}}});
  // A request that is not an upgrade raises BadRequest instead of being answered, and it leaves
  // the response not upgraded.
  EXPECT_THROW(weir_testing::call(controller, *context), Weir::Exceptions::BadRequest);
  EXPECT_FALSE(context->response.upgraded());
}

TEST(WebSocketHandshake, AcceptsWithThreeHeadersInOrder) {
  Weir::Controllers::WebSocket controller;
  auto context = make_context(handshake_request());
  // The accepted handshake sends exactly these three headers in this order and marks the response
  // as sent and upgraded.
  weir_testing::call(controller, *context);
  const auto& response = context->response;
  EXPECT_EQ(response.status(), 101);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& entry : response.headers()) {
    headers.emplace_back(entry.name, response.headers().get(entry.name));
  }
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_TRUE(response.headers_sent());
  EXPECT_TRUE(response.upgraded());
}

TEST(WebSocketHandshake, EmptyKeyIsUsedAsItIs) {
  Weir::Controllers::WebSocket controller;
  auto context =
      make_context(handshake_request({{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", ""}}));
  // An empty key is not refused; the accept value is computed from the empty string.
  weir_testing::call(controller, *context);
  EXPECT_EQ(context->response.status(), 101);
  EXPECT_EQ(context->response.headers().get("Sec-WebSocket-Accept"),
            HTTP::WebSocket::accept_key(""));
}

struct RefusedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  // nullopt means the response must not carry Sec-WebSocket-Version at all.
  std::optional<std::string> version_header;
  std::string body;
};

class WebSocketHandshakeRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WebSocketHandshakeRefused, AnsweredAsPlainHttp) {
  const auto& c = GetParam();
  Weir::Controllers::WebSocket controller;
  auto context = make_context(handshake_request(c.headers));
  weir_testing::call(controller, *context);
  const auto& response = context->response;
  EXPECT_EQ(response.status(), c.status);
  EXPECT_EQ(response.headers().get_opt("Sec-WebSocket-Version"), c.version_header);
  EXPECT_FALSE(response.headers().contains("Sec-WebSocket-Accept"));
  EXPECT_EQ(response.buffered(), c.body);
  EXPECT_FALSE(response.upgraded());
}

// A wrong or missing version gives 426 and advertises version 13. A missing key gives 400 with a
// text body and no version header.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketHandshakeRefused,
    ::testing::Values(
        RefusedCase{"version_8",
                    {{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "k"}},
                    426,
                    "13",
                    ""},
        RefusedCase{"no_version", {{"Sec-WebSocket-Key", "k"}}, 426, "13", ""},
        // Two lines read as "13,13", which is not "13".
        RefusedCase{"version_on_two_lines",
                    {{"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "k"}},
                    426,
                    "13",
                    ""},
        RefusedCase{
            "no_key", {{"Sec-WebSocket-Version", "13"}}, 400, std::nullopt, "400 Bad Request\n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WebSocketHandshake, NoKeyAnswerIsPlainTextAndClosed) {
  Weir::Controllers::WebSocket controller;
  auto context = make_context(handshake_request({{"Sec-WebSocket-Version", "13"}}));
  // The 400 for a missing key is plain text and closes the connection.
  weir_testing::call(controller, *context);
  EXPECT_EQ(context->response.headers().get("Content-Type"), "text/plain");
  EXPECT_TRUE(context->response.closed());
}

// ---- receive loop ----------------------------------------------------------------------------

std::string pattern(std::size_t n) {
  // Letters cycle a to z by position; for example, n = 28 gives "abc…yzab". A corrupted copy then
  // differs from pattern(size).
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// Short texts as they are; long ones by size, and whether they hold the test pattern intact.
std::string describe(const std::string& text) {
  // Long payloads are summarised as, for example, "<10000 ok>", so journals stay readable and
  // comparable.
  if (text.size() <= 64) {
    return text;
  }
  return "<" + std::to_string(text.size()) + (text == pattern(text.size()) ? " ok>" : " corrupt>");
}

// Opcode values as defined by the WebSocket protocol.
enum : int { CONT = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

// A client frame, masked unless asked otherwise.
std::string frame(int opcode, std::string_view payload, bool fin = true, bool masked = true) {
  static constexpr std::uint8_t MASK[4] = {0x12, 0x34, 0x56, 0x78};
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(n >> shift));
    }
  }
  if (masked) {
    out.append(reinterpret_cast<const char*>(MASK), 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ MASK[i % 4]) : payload[i]);
  }
  return out;
}

// The close payload is a two-byte big-endian code followed by the reason; code 1000 gives 0x03
// 0xE8.
std::string close_frame(std::uint16_t code, std::string_view text) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(text);
  return frame(CLOSE, payload);
}

// A context that carries a name, as an application's own context type may: every hook of one
// connection sees the same context.
struct NamedContext : Weir::Context {
  // Absent means the journal entries carry no name prefix.
  std::optional<std::string> name;
};

// Writes every hook call into a journal, prefixed with the connection's name; a hook named in
// `fail_in` raises after it is recorded.

class Journal : public Weir::Controllers::WebSocket {
 public:
  // One entry per hook call, in order, across all connections driven through this controller.
  std::vector<std::string> calls;
  // Hook names are never empty, so the default empty value makes no hook fail.
  std::string fail_in;

  asio::awaitable<void> on_open(HTTP::Context& c, Conn) override { co_return note(c, "open"); }
  asio::awaitable<void> on_ping(HTTP::Context& c, Conn, std::string p) override {
    co_return note(c, "ping:" + describe(p));
  }
  asio::awaitable<void> on_pong(HTTP::Context& c, Conn, std::string p) override {
    co_return note(c, "pong:" + describe(p));
  }
  asio::awaitable<void> on_message(HTTP::Context& c, Conn, std::string m) override {
    co_return note(c, "message:" + describe(m));
  }
  asio::awaitable<void> on_binary(HTTP::Context& c, Conn, std::string m) override {
    co_return note(c, "binary:" + describe(m));
  }
  asio::awaitable<void> on_close(HTTP::Context& c, Conn, int code, std::string text) override {
    co_return note(c, "close:" + std::to_string(code) + ":" + describe(text));
  }
  asio::awaitable<void> on_finished(HTTP::Context& c, Conn) override {
    co_return note(c, "finished");
  }

 private:
  void note(HTTP::Context& context, std::string call) {
    // The hook name is the text before the first colon, for example "close" from "close:1000:bye".
    const std::string hook = call.substr(0, call.find(':'));
    // drive() always builds a NamedContext, which this cast relies on.
    const auto& name = static_cast<NamedContext&>(context).name;
    calls.push_back((name ? *name + " " : std::string()) + call);
    // The call is recorded before throwing, so a failing hook still appears in the journal.
    if (hook == fail_in) {
      throw std::runtime_error("hook failed: " + hook);
    }
  }
};

struct Outcome {
  std::string wire;  // what the client received until the connection closed
  std::exception_ptr failure;
};

// Handshakes through the controller, then runs its upgrade procedure on a loopback connection
// while a client sends `sent`, half-closes and reads until the end.
asio::awaitable<Outcome> drive(Weir::Controllers::WebSocket& controller, std::string sent,
                               std::optional<std::string> name = std::nullopt) {
  auto context = make_context<NamedContext>(handshake_request());
  context->name = std::move(name);
  // call() sends the handshake and stores the upgrade procedure, which is then taken out to run by
  // hand.
  co_await controller.call(*context);
  auto procedure = context->response.take_upgrade();
  auto sockets = co_await socket_pair();
  tcp::socket& server = sockets.server;
  tcp::socket& client = sockets.client;
  Outcome outcome;
  // Failures are stored rather than rethrown, so the && below does not cancel the peer, and the
  // wire is read to its end.
  auto serving = [&]() -> asio::awaitable<void> {
    try {
      // Named first: g++ 12 mishandles a braced temporary holding a string in a co_await.
      HTTP::RawConnection raw{std::move(server), {}};
      co_await procedure(std::move(raw));
    } catch (...) {
      outcome.failure = std::current_exception();
    }
  };
  auto peer = [&]() -> asio::awaitable<void> {
    // The server may end the connection before it has read everything: no failure here.
    co_await asio::async_write(client, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Half-closing lets the server read end-of-stream after the frames; cases without a close
    // frame then report close code 1006.
    client.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Reading ends at the first error, normally end-of-stream once the server has closed.
      outcome.wire.append(buf.data(), n);
      if (ec) {
        break;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // Both coroutines run concurrently, and drive returns only after both finish.
  co_await (serving() && peer());
  co_return outcome;
}

// `fails` says whether the upgrade procedure must raise. `fail_in` names the hook that throws.
struct LoopCase {
  const char* name;
  std::string sent;
  std::vector<std::string> calls;
  std::string wire;  // sent back by the server
  bool fails = false;
  std::string fail_in = {};
};

// Server-to-client close frames are unmasked. This one has no payload. The next has length 5, code
// 1000 (0x03 0xE8) and "bye".
const std::string NO_PAYLOAD_CLOSE("\x88\x00", 2);
const std::string CLOSE_1000_BYE(
    "\x88\x05\x03\xe8"
    "bye",
    7);

// End-of-stream without a close frame gives close:1006 and nothing on the wire. A close with no
// payload, or with only one byte, is reported as 1005 and answered with an empty close. Code 4999
// is echoed, but 5000 raises without calling the close hook. Opcode 3 ends the loop like
// end-of-stream. A continuation with no message before it is dropped. After a hook fails, finished
// still runs. A failed close hook sends no echo, while a failed finished hook comes after the
// echo.
std::vector<LoopCase> loop_cases() {
  // 10000 bytes needs the 16-bit length form, and split 5000 + 5000 it also tests reassembly.
  const std::string big = pattern(10000);
  return {
      {"fragmented_text_then_another",
       frame(TEXT, "Hel", false) + frame(CONT, "lo", false) + frame(CONT, " world") +
           frame(TEXT, "next") + close_frame(1000, "bye"),
       {"open", "message:Hello world", "message:next", "close:1000:bye", "finished"},
       CLOSE_1000_BYE},
      {"ten_thousand_byte_frame",
       frame(TEXT, big) + close_frame(1000, "bye"),
       {"open", "message:<10000 ok>", "close:1000:bye", "finished"},
       CLOSE_1000_BYE},
      {"fragmented_binary_of_several_chunks",
       frame(BINARY, big.substr(0, 5000), false) + frame(CONT, big.substr(5000)),
       {"open", "binary:<10000 ok>", "close:1006:", "finished"},
       ""},
      // No pong goes back: the wire stays empty.
      {"ping_between_fragments",
       frame(TEXT, "ab", false) + frame(PING, "p1") + frame(CONT, "cd", false) + frame(PONG, "q2") +
           frame(CONT, "ef"),
       {"open", "ping:p1", "pong:q2", "message:abcdef", "close:1006:", "finished"},
       ""},
      {"close_without_payload",
       frame(CLOSE, ""),
       {"open", "close:1005:", "finished"},
       NO_PAYLOAD_CLOSE},
      {"close_of_one_byte",
       frame(CLOSE, "x"),
       {"open", "close:1005:x", "finished"},
       NO_PAYLOAD_CLOSE},
      {"close_4999_echoed",
       close_frame(4999, "last"),
       {"open", "close:4999:last", "finished"},
       std::string("\x88\x06\x13\x87"
                   "last",
                   8)},
      {"close_5000_rejected", close_frame(5000, "x"), {"open", "finished"}, "", true},
      {"frames_after_close_unread",
       frame(CLOSE, "") + frame(TEXT, "late"),
       {"open", "close:1005:", "finished"},
       NO_PAYLOAD_CLOSE},
      {"opcode_3",
       frame(TEXT, "ok") + frame(3, "x") + frame(TEXT, "never"),
       {"open", "message:ok", "close:1006:", "finished"},
       ""},
      {"dropped_inside_a_frame",
       frame(TEXT, "hello").substr(0, 7),
       {"open", "close:1006:", "finished"},
       ""},
      {"unmasked_frames",
       frame(TEXT, "plain", true, false) + frame(CLOSE, "", true, false),
       {"open", "message:plain", "close:1005:", "finished"},
       NO_PAYLOAD_CLOSE},
      {"continuation_before_any_message",
       frame(CONT, "zz") + frame(TEXT, "a"),
       {"open", "message:a", "close:1006:", "finished"},
       ""},
      {"failing_open", frame(TEXT, "x"), {"open", "finished"}, "", true, "open"},
      {"failing_message",
       frame(TEXT, "x") + frame(TEXT, "y"),
       {"open", "message:x", "finished"},
       "",
       true,
       "message"},
      // The hook ran, so no echo follows it.
      {"failing_close", frame(CLOSE, ""), {"open", "close:1005:", "finished"}, "", true, "close"},
      {"failing_finished",
       frame(CLOSE, ""),
       {"open", "close:1005:", "finished"},
       NO_PAYLOAD_CLOSE,
       true,
       "finished"},
  };
}

// Lets the test framework print a case by its name instead of dumping the payload bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class WebSocketLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(WebSocketLoop, HooksAndWire) {
  const auto& c = GetParam();
  Journal controller;
  controller.fail_in = c.fail_in;
  Outcome outcome;
  testing_support::run_co(
      [&]() -> asio::awaitable<void> { outcome = co_await drive(controller, c.sent); });
  EXPECT_EQ(controller.calls, c.calls);
  EXPECT_EQ(outcome.wire, c.wire);
  EXPECT_EQ(static_cast<bool>(outcome.failure), c.fails);
}

INSTANTIATE_TEST_SUITE_P(Table, WebSocketLoop, ::testing::ValuesIn(loop_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Built in the test body: the inputs are megabytes.
TEST(WebSocketLoop, MessageBound) {
  // A message of exactly this size is accepted; one byte more is refused.
  const std::size_t bound = Weir::Controllers::WebSocket::MAX_MESSAGE_SIZE;
  struct Case {
    std::string sent;
    std::vector<std::string> calls;
    std::string wire;
  };
  // The second case totals bound + 1 bytes over two fragments and is answered with close code 1009
  // (0x03 0xF1).
  const Case cases[] = {
      {frame(BINARY, pattern(bound)),
       {"open", "binary:<" + std::to_string(bound) + " ok>", "close:1006:", "finished"},
       ""},
      // Past it across fragments: closed with 1009, on_close is not called.
      {frame(TEXT, pattern(bound / 2), false) + frame(CONT, pattern(bound / 2 + 1)),
       {"open", "finished"},
       std::string("\x88\x02\x03\xf1", 4)},
  };
  for (const Case& c : cases) {
    Journal controller;
    Outcome outcome;
    // The longer timeout allows for megabyte inputs.
    testing_support::run_co(
        [&]() -> asio::awaitable<void> { outcome = co_await drive(controller, c.sent); },
        std::chrono::seconds(60));
    EXPECT_EQ(controller.calls, c.calls);
    EXPECT_EQ(outcome.wire, c.wire);
    EXPECT_FALSE(outcome.failure);
  }
}

TEST(WebSocketLoop, RejectedCloseCodeIsAnArgumentFailureNamingIt) {
  Journal controller;
  Outcome outcome;
  testing_support::run_co([&]() -> asio::awaitable<void> {
    // 65535 is outside every valid range, and the failure message must contain the number.
    outcome = co_await drive(controller, close_frame(65535, ""));
  });
  ASSERT_TRUE(outcome.failure);
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const std::invalid_argument& failure) {
    EXPECT_NE(std::string(failure.what()).find("65535"), std::string::npos) << failure.what();
  }
}

// Holds every connection in its ping hook until all have reached it, so each connection is
// in the middle of a message while the others receive theirs.
class MeetInPing : public Journal {
 public:
  explicit MeetInPing(int expected) : expected_(expected) {}

  // Every connection but the last waits on a timer that never expires. The last arrival cancels it
  // and wakes them all. arrived_ counts across connections because they share one controller.
  asio::awaitable<void> on_ping(HTTP::Context& c, Conn conn, std::string p) override {
    co_await Journal::on_ping(c, conn, p);
    if (++arrived_ >= expected_) {
      gate_.cancel();
      co_return;
    }
    // as_tuple keeps the cancellation from being thrown as an exception.
    co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  int expected_;
  int arrived_ = 0;
  // A time point of max means only cancel() can end the wait.
  asio::steady_timer gate_{Runtime::context(), asio::steady_timer::time_point::max()};
};

TEST(WebSocketLoop, TwoConnectionsKeepTheirOwnFragments) {
  MeetInPing controller(2);
  testing_support::run_co([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    std::string a, b;
    // Each client sends a non-final TEXT frame, a ping, one CONT and a final CONT. While one
    // connection waits in its ping hook, it holds an unfinished message.
    for (int i = 0; i < 3; ++i) {
      const bool last = i == 2;
      a += frame(i == 0 ? TEXT : CONT, "a" + std::to_string(i), last);
      b += frame(i == 0 ? TEXT : CONT, "b" + std::to_string(i), last);
      if (i == 0) {
        a += frame(PING, "");
        b += frame(PING, "");
      }
    }
    co_await (drive(controller, a, "A") && drive(controller, b, "B"));
  });
  // Entries are split by their name prefix, and substr(2) drops the letter and the space.
  std::vector<std::string> of_a, of_b;
  for (const auto& call : controller.calls) {
    (call[0] == 'A' ? of_a : of_b).push_back(call.substr(2));
  }
  const std::vector<std::string> expected_a = {"open", "ping:", "message:a0a1a2",
                                               "close:1006:", "finished"};
  const std::vector<std::string> expected_b = {"open", "ping:", "message:b0b1b2",
                                               "close:1006:", "finished"};
  EXPECT_EQ(of_a, expected_a);
  EXPECT_EQ(of_b, expected_b);
}

}  // namespace
