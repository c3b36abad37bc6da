/*
 * Tests HTTP::WebSocket::Connection: receiving frames into plain buffers or an appending
 * ReceiveBuffer, sending, closing and aborting. Each test makes a connected socket pair, wraps the
 * server end together with any bytes already read before the hand-over, and writes raw or encoded
 * frames from the client end. Where the receive must already be waiting, it runs alongside a peer
 * coroutine through the && operator, and the peer posts once before writing. Receive failures come
 * back as error codes, while send and close throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/websocket.hpp"
#include "platform/websocket_frame.hpp"
#include "run_co.hpp"
#include "socket_pair.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using HTTP::WebSocket::Connection;
using HTTP::WebSocket::FrameError;
using HTTP::WebSocket::Opcode;
using testing_support::run_co;
using testing_support::socket_pair;

// An unmasked client frame; a raw peer may send these.
std::string client_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // The first byte holds FIN and the opcode.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // The size goes straight into the second byte, so payloads must stay under 126 bytes; the mask
  // bit stays clear.
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

// Collects bytes until a read fails, end of input included. n is appended before ec is checked, so
// the data of the failing read is kept.
asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
  std::string all;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    all.append(buf.data(), n);
    if (ec) {
      co_return all;
    }
  }
}

TEST(WebSocketConnection, ReadsBytesBufferedBeforeTheSocket) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    const std::string bytes = client_frame(0x1, "hello") + client_frame(0x2, "xy");
    // The first 4 of the 7 bytes of the "hello" frame are handed over as already read, so the
    // frame's head and its first two payload bytes come from them and the rest comes from the
    // socket.
    Connection conn(HTTP::RawConnection{std::move(server), bytes.substr(0, 4)});
    co_await asio::async_write(client, asio::buffer(bytes.substr(4)), asio::use_awaitable);
    std::array<char, 64> buf;
    auto [ec, chunk] = co_await conn.receive(buf);
    EXPECT_FALSE(ec);
    EXPECT_EQ(chunk.opcode, Opcode::Text);
    EXPECT_TRUE(chunk.final);
    EXPECT_EQ(std::string(buf.data(), chunk.size), "hello");
    auto [ec2, chunk2] = co_await conn.receive(buf);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(chunk2.opcode, Opcode::Binary);
    EXPECT_EQ(std::string(buf.data(), chunk2.size), "xy");
  });
}

TEST(WebSocketConnection, FillsTheBufferAcrossSmallWrites) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    const std::string bytes = client_frame(0x1, "abcdefghij");
    // Eight bytes for a ten-byte payload, so the frame arrives as a non-final chunk of 8 and then
    // a final chunk of 2.
    std::array<char, 8> buf;
    // The peer dribbles the frame out a byte at a time while the receive waits.
    auto dribble = [&]() -> asio::awaitable<void> {
      for (char c : bytes) {
        co_await asio::async_write(client, asio::buffer(&c, 1), asio::use_awaitable);
      }
    };
    std::tuple<boost::system::error_code, HTTP::WebSocket::Chunk> first;
    auto receive = [&]() -> asio::awaitable<void> { first = co_await conn.receive(buf); };
    using namespace asio::experimental::awaitable_operators;
    // Both run together, and the receive fills the whole buffer before returning even though the
    // bytes come one write at a time.
    co_await (receive() && dribble());
    auto [ec, chunk] = first;
    EXPECT_FALSE(ec);
    EXPECT_EQ(chunk.size, 8u);
    EXPECT_FALSE(chunk.final);
    EXPECT_EQ(std::string(buf.data(), chunk.size), "abcdefgh");
    auto [ec2, chunk2] = co_await conn.receive(buf);
    EXPECT_EQ(std::string(buf.data(), chunk2.size), "ij");
    EXPECT_TRUE(chunk2.final);
  });
}

// Connections without bytes of their own read through one shared buffer: what a read leaves
// over (a second frame, a piece of a header) must stay with the connection it came to.
TEST(WebSocketConnection, BytesLeftOverStayWithTheirConnection) {
  run_co([]() -> asio::awaitable<void> {
    auto [server_a, client_a] = co_await socket_pair();
    auto [server_b, client_b] = co_await socket_pair();
    Connection a(HTTP::RawConnection{std::move(server_a), {}});
    Connection b(HTTP::RawConnection{std::move(server_b), {}});
    const std::string second_a = client_frame(0x1, "a-two");
    // a's stream ends with the first byte of its next frame's head, which must wait with a until
    // the rest is sent later.
    const std::string sent_a = client_frame(0x1, "a-one") + second_a.substr(0, 1);
    // b's two whole frames are sent together, so one read can bring the second one along.
    const std::string sent_b = client_frame(0x1, "b-one") + client_frame(0x2, "b-two");
    co_await asio::async_write(client_a, asio::buffer(sent_a), asio::use_awaitable);
    co_await asio::async_write(client_b, asio::buffer(sent_b), asio::use_awaitable);
    std::array<char, 64> buf;
    auto text = [&](Connection& conn) -> asio::awaitable<std::string> {
      auto [ec, chunk] = co_await conn.receive(buf);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(chunk.final);
      co_return std::string(buf.data(), chunk.size);
    };
    EXPECT_EQ(co_await text(a), "a-one");
    EXPECT_EQ(co_await text(b), "b-one");
    // The rest of a's second frame, which must join the single byte kept from before.
    co_await asio::async_write(client_a, asio::buffer(second_a.substr(1)), asio::use_awaitable);
    EXPECT_EQ(co_await text(a), "a-two");
    EXPECT_EQ(co_await text(b), "b-two");
  });
}

// An appending buffer holds room only while payload is placed: a connection waiting for its
// peer holds none, and the next chunk still lands whole.
TEST(WebSocketConnection, AppendingBufferHoldsNoRoomWhileWaiting) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    std::string room;
    // An appending buffer over room that places at most 4096 bytes per chunk.
    HTTP::WebSocket::ReceiveBuffer buffer(room, 4096);
    EXPECT_FALSE(buffer.held());
    const std::string big(5000, 'x');
    co_await asio::async_write(client, asio::buffer(client_frame(0x1, "one")), asio::use_awaitable);
    auto [ec, chunk] = co_await conn.receive(buffer);
    EXPECT_FALSE(ec);
    // Held once a chunk is placed, until the next receive.
    EXPECT_TRUE(buffer.held());
    EXPECT_EQ(std::string(buffer.data(), chunk.size), "one");

    bool held_while_waiting = true;
    std::tuple<boost::system::error_code, HTTP::WebSocket::Chunk> second;
    auto receive = [&]() -> asio::awaitable<void> { second = co_await conn.receive(buffer); };
    auto peer = [&]() -> asio::awaitable<void> {
      // Yields once, so the receive is already waiting when held is sampled.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      held_while_waiting = buffer.held();
      // A 16-bit length: 126, then 5000 big-endian.
      std::string frame("\x81\x7e\x13\x88", 4);
      frame += big;
      co_await asio::async_write(client, asio::buffer(frame), asio::use_awaitable);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (receive() && peer());
    EXPECT_FALSE(held_while_waiting);
    auto [ec2, chunk2] = second;
    EXPECT_FALSE(ec2);
    // The 5000 bytes arrive as a non-final 4096-byte chunk and a final 904-byte chunk.
    EXPECT_EQ(chunk2.size, 4096u);
    EXPECT_FALSE(chunk2.final);
    EXPECT_EQ(std::string(buffer.data(), chunk2.size), big.substr(0, 4096));
    auto [ec3, chunk3] = co_await conn.receive(buffer);
    EXPECT_FALSE(ec3);
    EXPECT_TRUE(chunk3.final);
    EXPECT_EQ(std::string(buffer.data(), chunk3.size), big.substr(4096));
  });
}

// A masked client frame of any size, as a browser sends it.
std::string masked_frame(Opcode opcode, std::string_view payload, bool fin = true) {
  // Starts from the unmasked encoding; whatever encode_frame puts before the payload counts as the
  // head.
  std::string out = HTTP::WebSocket::encode_frame(opcode, payload);
  const std::size_t head = out.size() - payload.size();
  // Rewrites the first byte so that a frame can be sent without FIN.
  out[0] = static_cast<char>((fin ? 0x80 : 0) | static_cast<int>(opcode));
  // Sets the mask bit on the length byte.
  out[1] = static_cast<char>(out[1] | 0x80);
  const char key[4] = {'\x5a', '\x13', '\x7f', '\x01'};
  // The four key bytes go between the head and the payload, and each payload byte is XORed with
  // key byte i % 4.
  out.insert(head, key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out[head + 4 + i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return out;
}

// An appending buffer unmasks each chunk straight into the end of the caller's string, taking
// exactly the room the chunk needs and only while it is placed: kept chunks stay, a released or
// unkept one is cut back, and the string does not grow while the connection waits.
TEST(WebSocketConnection, AppendingBufferPlacesChunksAtTheStringsEnd) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    // The string starts with 5 bytes of its own, and every chunk must land after them.
    std::string target = "kept:";
    HTTP::WebSocket::ReceiveBuffer buffer(target, 4096);
    // 10000 bytes in a repeating 23-letter pattern, so a misplaced byte changes the content.
    std::string payload(10000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>('a' + i % 23);
    }
    // A 3000-byte start, a ping in the middle of the message, the remaining 7000 bytes, a binary
    // frame that is not kept and an empty one.
    const std::string stream = masked_frame(Opcode::Text, payload.substr(0, 3000), false) +
                               masked_frame(Opcode::Ping, "ping") +
                               masked_frame(Opcode::Continuation, payload.substr(3000)) +
                               masked_frame(Opcode::Binary, "dropped") +
                               masked_frame(Opcode::Binary, "");
    co_await asio::async_write(client, asio::buffer(stream), asio::use_awaitable);

    struct Expected {
      Opcode opcode;
      std::size_t size;
      bool final;
      bool keep;
    };
    // The continuation is reported as Text and split at the 4096-byte limit: its 7000 bytes become
    // 4096 and then 2904.
    const Expected expected[] = {
        {Opcode::Text, 3000, false, true}, {Opcode::Ping, 4, true, false},
        {Opcode::Text, 4096, false, true}, {Opcode::Text, 2904, true, true},
        {Opcode::Binary, 7, true, false},  {Opcode::Binary, 0, true, true}};
    // Bytes kept so far, starting at 5 for "kept:".
    std::size_t length = 5;
    for (const auto& want : expected) {
      auto [ec, chunk] = co_await conn.receive(buffer);
      EXPECT_FALSE(ec);
      EXPECT_EQ(chunk.opcode, want.opcode);
      EXPECT_EQ(chunk.size, want.size);
      EXPECT_EQ(chunk.final, want.final);
      // In place, at the end of what the string held: no room beyond the chunk's own.
      EXPECT_EQ(target.size(), length + chunk.size);
      EXPECT_EQ(buffer.data(), target.data() + length);
      // keep leaves the chunk in the string, so the next chunk goes right after it.
      if (want.keep) {
        buffer.keep();
        length += chunk.size;
      } else if (want.opcode == Opcode::Ping) {
        EXPECT_EQ(std::string(buffer.data(), chunk.size), "ping");
        buffer.release();
        EXPECT_EQ(target.size(), length);
      }
      // The unkept "dropped" is cut back by the next receive.
    }
    EXPECT_TRUE(target == "kept:" + payload);

    // Waiting for the peer takes no room.
    std::size_t size_while_waiting = 0;
    auto receive = [&]() -> asio::awaitable<void> {
      auto [ec, chunk] = co_await conn.receive(buffer);
      EXPECT_FALSE(ec);
      EXPECT_EQ(chunk.size, 3u);
    };
    auto peer = [&]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      size_while_waiting = target.size();
      const std::string last = masked_frame(Opcode::Text, "end");
      co_await asio::async_write(client, asio::buffer(last), asio::use_awaitable);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (receive() && peer());
    // Waiting added nothing: the string still held just the prefix and all the kept payload.
    EXPECT_EQ(size_while_waiting, 5 + payload.size());
    EXPECT_EQ(target.substr(target.size() - 3), "end");
  });
}

// A chunk placed in part when the peer pauses keeps its room: the chunk's first bytes stay in
// the string while the connection waits for the rest.
TEST(WebSocketConnection, AChunkPlacedInPartKeepsItsRoom) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    const std::string payload(1000, 'p');
    // A 1000-byte payload needs the 16-bit length form and so a 4-byte head; the first 300 bytes
    // therefore carry 296 payload bytes.
    const std::string frame = HTTP::WebSocket::encode_frame(Opcode::Binary, payload);
    co_await asio::async_write(client, asio::buffer(frame.substr(0, 300)), asio::use_awaitable);
    std::string room;
    HTTP::WebSocket::ReceiveBuffer buffer(room, 4096);
    std::tuple<boost::system::error_code, HTTP::WebSocket::Chunk> got;
    bool held_while_waiting = false;
    std::string first_bytes;
    auto receive = [&]() -> asio::awaitable<void> { got = co_await conn.receive(buffer); };
    auto peer = [&]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Sampled while the receive waits for the rest of the frame.
      held_while_waiting = buffer.held();
      first_bytes = room.substr(0, 296);  // the payload after a 4-byte head
      co_await asio::async_write(client, asio::buffer(frame.substr(300)), asio::use_awaitable);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (receive() && peer());
    EXPECT_TRUE(held_while_waiting);
    EXPECT_EQ(first_bytes, payload.substr(0, 296));
    auto [ec, chunk] = got;
    EXPECT_FALSE(ec);
    EXPECT_TRUE(chunk.final);
    // The final chunk holds the whole payload in one piece, the first 296 bytes included.
    EXPECT_TRUE(std::string(buffer.data(), chunk.size) == payload);
  });
}

// Frames cut anywhere by the network: bytes left over move between the shared scratch buffer,
// the small block a connection waits with once it has carried a frame, and a block of the
// connection's own, and back, and every payload still arrives whole.
TEST(WebSocketConnection, FramesCutAnywhereArriveWhole) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    std::vector<std::string> payloads;
    std::string stream;
    // Sizes around the length-form limits (125 and 126; 70000 needs the 64-bit form) and around
    // the 4096-byte chunk limit, plus large frames that span many chunks.
    std::vector<std::size_t> sizes{0, 1, 125, 126, 4095, 4096, 4097, 9000, 20000, 3, 70000, 2};
    // Many small frames with 4-byte heads, so that heads too are cut at every offset.
    for (std::size_t i = 0; i < 2000; ++i) {
      sizes.push_back(126 + i % 17);
    }
    for (const std::size_t size : sizes) {
      std::string payload(size, '\0');
      for (std::size_t i = 0; i < size; ++i) {
        // The pattern also depends on the frame's index, so swapped or wrongly joined frames
        // differ.
        payload[i] = static_cast<char>('a' + (i * 7 + payloads.size()) % 26);
      }
      stream += HTTP::WebSocket::encode_frame(Opcode::Binary, payload);
      payloads.push_back(std::move(payload));
    }
    auto peer = [&]() -> asio::awaitable<void> {
      // Write sizes cycle through this list, cutting heads and payloads at varied offsets; the
      // post after each write lets the reader run between pieces.
      const std::size_t pieces[] = {1, 3, 700, 5000, 16385, 2, 40000};
      std::size_t at = 0;
      for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], stream.size() - at);
        co_await asio::async_write(client, asio::buffer(stream.data() + at, n),
                                   asio::use_awaitable);
        at += n;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    };
    // Starts with one empty message, and each final chunk opens the next one. The loop therefore
    // stops once every payload has a finished entry, and the extra empty entry is popped
    // afterwards.
    std::vector<std::string> received(1);
    auto reader = [&]() -> asio::awaitable<void> {
      std::string room;
      HTTP::WebSocket::ReceiveBuffer buffer(room, 4096);
      while (received.size() <= payloads.size()) {
        auto [ec, chunk] = co_await conn.receive(buffer);
        if (ec) {
          ADD_FAILURE() << ec.message();
          co_return;
        }
        // No chunk may exceed the buffer's 4096-byte limit.
        EXPECT_LE(chunk.size, 4096u);
        received.back().append(buffer.data(), chunk.size);
        if (chunk.final) {
          received.emplace_back();
        }
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader() && peer());
    received.pop_back();
    EXPECT_EQ(received.size(), payloads.size());
    for (std::size_t i = 0; i < std::min(received.size(), payloads.size()); ++i) {
      EXPECT_TRUE(received[i] == payloads[i]) << "frame " << i << " of " << payloads[i].size();
    }
  });
}

// Answers as a tunnel client sends them: one whole frame per write, or two in one, each sent
// while the connection waits. Frames that just fit the small block a connection waits with,
// and frames one byte over, arrive whole and in order.
TEST(WebSocketConnection, WholeFramesAroundTheWaitBlockArriveInOrder) {
  run_co([]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    // 4-byte heads from 126 bytes on: 508 bytes fill a 512-byte block exactly.
    const std::size_t sizes[] = {5, 300, 507, 508, 509, 512, 2000, 508, 1};
    std::string room;
    HTTP::WebSocket::ReceiveBuffer buffer(room, 4096);
    using namespace asio::experimental::awaitable_operators;
    for (std::size_t round = 0; round < std::size(sizes); ++round) {
      std::vector<std::string> sent;
      // Odd rounds send two frames in one write, the second one byte longer; round 3, for example,
      // sends 508 and 509 bytes.
      for (std::size_t k = 0; k < 1 + round % 2; ++k) {
        sent.emplace_back(sizes[round] + k, static_cast<char>('a' + (round + k) % 26));
      }
      std::string bytes;
      for (const auto& payload : sent) {
        bytes += HTTP::WebSocket::encode_frame(Opcode::Text, payload);
      }
      auto peer = [&]() -> asio::awaitable<void> {
        // Writes only after the reader is waiting.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
      };
      std::vector<std::string> received(1);
      auto reader = [&]() -> asio::awaitable<void> {
        while (received.size() <= sent.size()) {
          auto [ec, chunk] = co_await conn.receive(buffer);
          if (ec) {
            ADD_FAILURE() << ec.message();
            co_return;
          }
          received.back().append(buffer.data(), chunk.size);
          if (chunk.final) {
            received.emplace_back();
          }
        }
      };
      co_await (reader() && peer());
      received.pop_back();
      EXPECT_EQ(received, sent) << "round " << round << ", frames of " << sizes[round];
    }
  });
}

// name becomes the test name; sent is written before the client ends its side.
struct FailCase {
  const char* name;
  std::string sent;
  boost::system::error_code expected;
};

class WebSocketReceiveFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(WebSocketReceiveFails, AndKeepsFailing) {
  run_co([]() -> asio::awaitable<void> {
    const auto& c = GetParam();
    auto [server, client] = co_await socket_pair();
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    co_await asio::async_write(client, asio::buffer(c.sent), asio::use_awaitable);
    // Ends the client's send side, so the server sees end of input after the sent bytes.
    client.shutdown(tcp::socket::shutdown_send);
    std::array<char, 64> buf;
    auto [ec, chunk] = co_await conn.receive(buf);
    EXPECT_EQ(ec, c.expected);
    // A second receive must fail with the same code: the failure persists.
    auto [again, chunk2] = co_await conn.receive(buf);
    EXPECT_EQ(again, c.expected);
  });
}

// An empty stream and a frame cut after 4 bytes both end as eof. An undefined opcode, and a ping
// declaring a payload beyond the control-frame limit, fail with frame errors instead.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketReceiveFails,
    ::testing::Values(FailCase{"end_of_input", "", asio::error::eof},
                      FailCase{"end_inside_a_frame", client_frame(0x1, "hello").substr(0, 4),
                               asio::error::eof},
                      FailCase{"opcode_3", client_frame(0x3, "x"),
                               HTTP::WebSocket::make_error_code(FrameError::undefined_opcode)},
                      FailCase{"oversized_ping", std::string("\x89\x7e\x00\x7e", 4),
                               HTTP::WebSocket::make_error_code(FrameError::control_too_long)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WebSocketConnection, SendWritesOneUnmaskedFinalFrame) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    co_await conn.send(Opcode::Text, "hi");
    std::string got(4, '\0');
    co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "\x81\x02hi");
    EXPECT_FALSE(conn.closed());
  });
}

TEST(WebSocketConnection, CloseSendsOneFrameThenClosesTheConnection) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string text;
    std::string wire;
  };
  // With a code, the close frame carries the code and the text; without one, the frame is empty
  // and the text is not sent.
  for (const Case& c : {Case{1000, "bye",
                             "\x88\x05\x03\xe8"
                             "bye"},
                        Case{std::nullopt, "dropped", std::string("\x88\x00", 2)}}) {
    run_co([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await socket_pair();
      Connection conn(HTTP::RawConnection{std::move(server), {}});
      co_await conn.close(c.code, c.text);
      EXPECT_TRUE(conn.closed());
      co_await conn.close(4000, "second");  // already closed: sends nothing
      bool failed = false;
      try {
        // A send after close throws boost::system::system_error.
        co_await conn.send(Opcode::Text, "late");
      } catch (const boost::system::system_error&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << "a send after close must fail";
      // Exactly one close frame reached the peer, followed by end of input.
      EXPECT_EQ(co_await read_to_end(client), c.wire);
    });
  }
}

// Frames the peer sent before this side closed (kept bytes included) are not read afterwards.
TEST(WebSocketConnection, ReceiveAfterThisSideClosedFailsAtOnce) {
  // Both ways of closing from this side, abort and close with code 1013, must stop any further
  // reads.
  for (const bool by_abort : {false, true}) {
    run_co([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await socket_pair();
      // A whole frame is already held, so the failure cannot come from an empty socket.
      Connection conn(HTTP::RawConnection{std::move(server), client_frame(0x1, "kept")});
      if (by_abort) {
        conn.abort();
      } else {
        co_await conn.close(1013);
      }
      std::array<char, 64> buf;
      auto [ec, chunk] = co_await conn.receive(buf);
      EXPECT_TRUE(ec) << "read " << chunk.size << " bytes after the close";
    });
  }
}

TEST(WebSocketConnection, AbortClosesWithoutAFrame) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    conn.abort();
    EXPECT_TRUE(conn.closed());
    co_await conn.close(1000, "after abort");
    // abort wrote nothing, and the later close sent nothing either.
    EXPECT_EQ(co_await read_to_end(client), "");
  });
}

TEST(WebSocketConnection, CloseOnADeadConnectionFails) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    auto raw = HTTP::RawConnection{std::move(server), {}};
    // Shutting the server's send side first makes the write of the close frame fail.
    raw.socket.shutdown(tcp::socket::shutdown_send);
    Connection conn(std::move(raw));
    bool failed = false;
    try {
      co_await conn.close(1000, "");
    } catch (const boost::system::system_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // Even when that write fails, the connection counts as closed.
    EXPECT_TRUE(conn.closed());
  });
}

TEST(WebSocketConnection, ControlFramesOver125BytesAreNotSent) {
  run_co([]() -> asio::awaitable<void> {
    auto [server, client] = co_await socket_pair();
    Connection conn(HTTP::RawConnection{std::move(server), {}});
    bool failed = false;
    try {
      // 126 bytes is one past the control-frame limit, so send throws std::invalid_argument.
      co_await conn.send(Opcode::Ping, std::string(126, 'p'));
    } catch (const std::invalid_argument&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

// Two tasks writing large frames to one connection through a small socket buffer: each
// write takes many partial writes, so frames interleave unless the connection serialises them.
TEST(WebSocketConnection, FramesOfTwoTasksNeverInterleave) {
  constexpr std::size_t FRAME = 200 * 1024;
  constexpr int FRAMES_PER_TASK = 6;
  run_co([&]() -> asio::awaitable<void> {
    auto sockets = co_await socket_pair();
    tcp::socket& server = sockets.server;
    tcp::socket& client = sockets.client;
    // A 64 KiB send buffer makes each 200 KiB frame take many partial writes.
    server.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    auto conn = std::make_shared<Connection>(HTTP::RawConnection{std::move(server), {}});
    // Each writer holds its own shared_ptr copy of the connection.
    auto writer = [conn](char letter) -> asio::awaitable<void> {
      const std::string payload(FRAME, letter);
      for (int i = 0; i < FRAMES_PER_TASK; ++i) {
        co_await conn->send(Opcode::Binary, payload);
      }
    };
    // Each 204800-byte payload needs a 10-byte head in the 64-bit length form, so the 12 frames
    // take 12 × 204810 = 2457720 bytes.
    const std::size_t total = 2 * FRAMES_PER_TASK * (10 + FRAME);
    std::string wire(total, '\0');
    auto reader = [&]() -> asio::awaitable<void> {
      // Reads exactly total bytes, so the run ends once every frame is on the wire.
      co_await asio::async_read(client, asio::buffer(wire), asio::use_awaitable);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer('a') && writer('b') && reader());

    // Parses the captured bytes back into frames; a step that errors or stops short of a whole
    // frame means bytes were interleaved or lost.
    HTTP::WebSocket::FrameReader frames;
    std::string buffer(FRAME, '\0');
    std::string_view rest = wire;
    int counts[2] = {0, 0};
    while (!rest.empty()) {
      const auto step = frames.read(rest, buffer);
      rest.remove_prefix(step.consumed);
      if (step.error || !step.done) {
        ADD_FAILURE() << "wire is no sequence of whole frames";
        break;
      }
      EXPECT_EQ(step.chunk.size, FRAME);
      const char letter = buffer[0];
      // A frame holding one letter throughout came from a single writer's send.
      EXPECT_EQ(buffer.find_first_not_of(letter), std::string::npos)
          << "a frame holds bytes of another";
      if (letter == 'a' || letter == 'b') {
        ++counts[letter - 'a'];
      }
    }
    EXPECT_EQ(counts[0], FRAMES_PER_TASK);
    EXPECT_EQ(counts[1], FRAMES_PER_TASK);
  });
}

}  // namespace
