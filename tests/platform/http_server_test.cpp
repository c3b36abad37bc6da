// The server over real sockets on 127.0.0.1: a small handler, and a client that sends raw
// bytes and reads what comes back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/server.hpp"
// g++ 12 with the sanitizers sees Beast's optional content length as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chunked_body.hpp"
#include "http_bind.hpp"
#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "run_co.hpp"
#include "waits.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using testing_support::run_co;
// as_tuple makes an awaited operation return its error code with the result instead of throwing,
// so read loops can stop at the end of a connection without exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers by path: the request echoed as text, or one of a few behaviours.
class Probe : public HTTP::Handler {
 public:
  // The path picks a behaviour used by the tests below. Any other path reads the body and echoes
  // the method, path, query, each header and the body as text/plain.
  awaitable<void> call(HTTP::Context& context) override {
    auto& request = context.request;
    auto& response = context.response;
    const auto& path = request.path;
    // Throws before anything is sent, so the server can still answer 500 itself.
    if (path == "/throw") {
      response.write("never sent");
      throw std::runtime_error("probe failure");
    }
    // Throws after the chunked head and one chunk are out, which leaves the server no way to send
    // a proper error answer.
    if (path == "/flush-then-throw") {
      response.write("part");
      co_await response.flush();
      throw std::runtime_error("late failure");
    }
    // Like the case above, but with a declared length of 10 and only 4 bytes sent, so the body
    // stays short.
    if (path == "/length-then-throw") {
      response.headers().set("Content-Length", "10");
      response.write("part");
      co_await response.flush();
      throw std::runtime_error("late failure");
    }
    if (path == "/foreign-system-error") {
      // Not this connection's socket: some other I/O of the handler's.
      throw boost::system::system_error(asio::error::broken_pipe);
    }
    // Three writes, each flushed: chunked on HTTP/1.1, and a raw body ended by the connection on
    // HTTP/1.0.
    if (path == "/flush") {
      for (const char* part : {"one ", "two ", "three"}) {
        response.write(part);
        co_await response.flush();
      }
      co_return;
    }
    // Writes nothing: a GET answer gets Content-Length: 0 and a HEAD answer no length at all.
    if (path == "/empty") {
      co_return;
    }
    if (path == "/sized") {
      // As file sending does: the length is the handler's, also where HEAD writes nothing.
      response.headers().set("Content-Length", "4");
      if (request.method != "HEAD") {
        response.write("four");
      }
      co_return;
    }
    // /status/N sets status N (8 is the length of "/status/") and writes a body that bodiless
    // codes such as 204 and 304 must drop.
    if (path.rfind("/status/", 0) == 0) {
      response.set_status(std::stoi(path.substr(8)));
      response.write("body of a bodiless status");
      co_return;
    }
    // Never reads the request body, so the server must skip past it itself before the next
    // request, or close.
    if (path == "/unread") {
      response.write("ignored the body");
      co_return;
    }
    if (path == "/upgrade") {
      response.set_status(101);
      response.headers().set("Upgrade", "echo");
      response.headers().set("Connection", "Upgrade");
      // The procedure runs after the 101 head is out, with the raw socket and any bytes already
      // read past the head.
      co_await response.upgrade([](HTTP::RawConnection raw) -> awaitable<void> {
        // Echo everything, starting with what arrived together with the head.
        std::string first = "early:" + raw.buffered + "|";
        co_await asio::async_write(raw.socket, asio::buffer(first), asio::use_awaitable);
        char data[256];
        for (;;) {
          // Any read error, the end of the connection included, ends the echo loop.
          auto [ec, n] = co_await raw.socket.async_read_some(asio::buffer(data), kTuple);
          if (ec) {
            co_return;
          }
          co_await asio::async_write(raw.socket, asio::buffer(data, n), asio::use_awaitable);
        }
      });
      co_return;
    }
    // After upgrading, tries the response and the request again and reports on the raw socket
    // whether each one failed.
    if (path == "/upgrade-then-reach-back") {
      response.set_status(101);
      response.headers().set("Upgrade", "echo");
      response.headers().set("Connection", "Upgrade");
      // The server keeps the context alive until the procedure returns.
      co_await response.upgrade([&context](HTTP::RawConnection raw) -> awaitable<void> {
        // The socket belongs to the procedure now: the request and the response can no longer
        // reach it.
        std::string report;
        context.response.write("late");
        try {
          co_await context.response.flush();
          report += "flushed|";
        } catch (const boost::system::system_error&) {
          report += "flush failed|";
        }
        try {
          co_await context.request.read_body();
          report += "read";
        } catch (const boost::system::system_error&) {
          report += "read failed";
        }
        // The report goes on the raw socket, and the test reads it as everything after the 101
        // head.
        co_await asio::async_write(raw.socket, asio::buffer(report), asio::use_awaitable);
      });
      co_return;
    }
    // Reading here is what the continue, chunked and gzip tests rely on: it pulls the body through
    // the server's framing and content handling.
    const auto body = co_await request.read_body();
    std::string text = request.method + " " + request.path + " ?" + request.query + "\n";
    for (const auto& entry : request.headers) {
      text += entry.name + ": " + request.headers.get(entry.name) + "\n";
    }
    // "no body" when read_body gives nullopt, as for a GET without a length.
    text += body ? "body[" + *body + "]" : "no body";
    response.headers().set("Content-Type", "text/plain");
    response.write(text);
  }
};

// Handlers outlive every connection task, as in the application.
Probe& probe() {
  // A function-local static is built on first use and lives until program exit, after every server
  // task.
  static Probe instance;
  return instance;
}

// A status of -1 marks a read error, and the error's message is then put in the body.
struct Reply {
  int status = 0;
  std::string head;  // status line and headers as received
  std::string body;
};

// A client connection with its own read buffer.
class Client {
 public:
  // The only way to build a Client, since the constructor is private; the socket gets the calling
  // coroutine's executor.
  static awaitable<Client> connect(tcp::endpoint endpoint) {
    Client client(co_await asio::this_coro::executor);
    co_await client.socket.async_connect(endpoint, asio::use_awaitable);
    co_return client;
  }

  awaitable<void> send(std::string_view bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }

  // to_head makes the parser expect no body. A HEAD answer needs this when it carries a
  // Content-Length; without it the read would wait for body bytes that never come.
  awaitable<Reply> reply(bool to_head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(to_head);
    // Removes the parser's default body cap so large answers parse fully.
    parser.body_limit(boost::none);
    // Bytes read past this message stay in buffer for the next reply, rest or exactly call, which
    // is how pipelined answers are taken one at a time.
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    Reply out;
    if (ec) {
      out.status = -1;
      out.body = ec.message();
      co_return out;
    }
    const auto& message = parser.get();
    out.status = static_cast<int>(message.result_int());
    std::ostringstream head;
    // The head is Beast's serialisation of the parsed header, so tests search it for fields rather
    // than compare it whole.
    head << message.base();
    out.head = head.str();
    out.body = message.body();
    co_return out;
  }

  // Everything up to the end of the connection.
  awaitable<std::string> rest() {
    // Starts with whatever earlier reads left in the buffer, so nothing already received is lost.
    std::string all(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    char data[4096];
    for (;;) {
      // Any error, end of stream and reset alike, ends the loop and returns what came.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), kTuple);
      if (ec) {
        co_return all;
      }
      all.append(data, n);
    }
  }

  // Reads until size bytes are buffered or the connection fails, then returns up to size bytes and
  // leaves the rest buffered; a short result means the connection ended first.
  awaitable<std::string> exactly(std::size_t size) {
    while (buffer.size() < size) {
      // prepare reserves 4096 writable bytes, and commit makes the n bytes actually read part of
      // the buffer's data.
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        break;
      }
      buffer.commit(n);
    }
    std::string out(static_cast<const char*>(buffer.data().data()), std::min(size, buffer.size()));
    buffer.consume(out.size());
    co_return out;
  }

  tcp::socket socket;
  boost::beast::flat_buffer buffer;

 private:
  explicit Client(asio::any_io_executor executor) : socket(executor) {}
};

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and the returned endpoint holds the one it chose.
  void start(HTTP::Limits limits = {}) {
    server = std::make_unique<HTTP::Server>(std::vector<HTTP::Handler*>{&probe()}, limits);
    endpoint = server->bind_tcp("127.0.0.1", 0);
  }

  // Starts a server with default limits unless the test already called start with its own.
  void serve(std::function<awaitable<void>()> body,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!server) {
      start();
    }
    run_co(
        [&]() -> awaitable<void> {
          // listen runs detached beside the client body; closing the server after the body ends
          // listen, so run_co can return.
          asio::co_spawn(co_await asio::this_coro::executor, server->listen(), asio::detached);
          co_await body();
          server->close();
        },
        limit);
  }

  std::unique_ptr<HTTP::Server> server;
  tcp::endpoint endpoint;
};

// The server's own error answer has the body "code reason\n", so 414 with "URI Too Long" has a
// 17-byte body. close adds Connection: close, which every table row expects.
std::string status_answer(int code, std::string_view reason, bool close = true) {
  const std::string body = std::to_string(code) + " " + std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

struct WireCase {
  std::string name;
  std::string request;
  std::string answer;       // everything the server sends before it closes
  bool half_close = false;  // the client ends its side after the request
};

class ServerWire : public ServerTest, public ::testing::WithParamInterface<WireCase> {};

// The client sends the raw request, may half-close, then reads to the end of the connection, so
// answer must equal every byte sent before the server closes.
TEST_P(ServerWire, AnswersAndCloses) {
  const auto& c = GetParam();
  std::string received;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send(c.request);
    if (c.half_close) {
      // Shutting the send side gives the server the end of its input while the client can still
      // read the answer.
      client.socket.shutdown(tcp::socket::shutdown_send);
    }
    received = co_await client.rest();
  });
  EXPECT_EQ(received, c.answer) << c.name;
}

// A request line of exactly size bytes before its CRLF: "GET /" (5 bytes), then size minus 14
// 'a's, then " HTTP/1.1" (9 bytes). line_of(8193) is therefore one byte over the 8192 bound.
std::string line_of(std::size_t size) {
  return "GET /" + std::string(size - 14, 'a') + " HTTP/1.1";
}

// A request line of 8193 bytes, or 60000 bytes never ended by CRLF, gets 414. A header block of
// 16403 bytes, past 16384, gets 431. Control bytes, or bytes that are not HTTP, get 400. A
// declared length of 67108865, one past 64 MiB, gets 413 with no body sent. A handler exception
// before anything is sent gets 500, and the GET pipelined after it is never answered. A client
// that half-closes mid-body gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerWire,
    ::testing::Values(
        WireCase{"line over 8192", line_of(8193) + "\r\n\r\n", status_answer(414, "URI Too Long")},
        WireCase{"endless line", std::string(60000, 'A'), status_answer(414, "URI Too Long")},
        WireCase{"header block over 16384",
                 "GET / HTTP/1.1\r\nX: " + std::string(16380, 'h') + "\r\n\r\n",
                 status_answer(431, "Request Header Fields Too Large")},
        WireCase{"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"control byte in method", "G\x7f T / HTTP/1.1\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"not HTTP",
                 std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
                 status_answer(400, "Bad Request")},
        WireCase{"declared body over the bound",
                 "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
                 status_answer(413, "Payload Too Large")},
        WireCase{"handler failure", "GET /throw HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                 status_answer(500, "Internal Server Error")},
        // Once the head is out a failure leaves the body unfinished: no last chunk, no bytes
        // to make up a Content-Length, and the connection ends.
        WireCase{"failure after a chunked flush", "GET /flush-then-throw HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n"},
        WireCase{"failure inside a Content-Length body",
                 "GET /length-then-throw HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"},
        WireCase{"system_error not of the socket is answered",
                 "GET /foreign-system-error HTTP/1.1\r\n\r\n",
                 status_answer(500, "Internal Server Error")},
        WireCase{"client gone during the body ends quietly",
                 "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "", true},
        WireCase{"client asks to close",
                 "GET /status/204 HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        WireCase{"HTTP/1.0 closes by default", "GET /status/304 HTTP/1.0\r\n\r\n",
                 "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        WireCase{"HTTP/1.0 streamed body ends with the connection", "GET /flush HTTP/1.0\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\none two three"}),
    [](const auto& test) {
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Every chunked case uses this head, and its Connection: close makes the server end the connection
// after a good answer, so rest() returns.
constexpr std::string_view kChunkedHead =
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// The probe's echo of a chunked POST with that head, as sent before the server closes.
std::string echoed_body(std::string_view body, std::string_view extra_headers = "") {
  // Rebuilds the probe's echo: path "/" with an empty query, the head's two fields with any extra
  // ones between them, then the body. The Content-Length is the text's size, and Connection: close
  // follows because the request asked for it.
  const std::string text = "POST / ?\nTransfer-Encoding: chunked\n" + std::string(extra_headers) +
                           "Connection: close\nbody[" + std::string(body) + "]";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The probe's answer to a request whose body it did not read, on a kept-alive connection.
const std::string kUnreadAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nignored the body";

// A size line of exactly `size` bytes: the size, then one extension filling the rest.
std::string size_line(char digit, std::size_t size) {
  // The digit, ";ext=" and size minus 6 'e's make exactly size bytes before the CRLF.
  // size_line('5', 4096) therefore sits at the size-line bound, and 4097 is one byte past it.
  return std::string(1, digit) + ";ext=" + std::string(size - 6, 'e') + "\r\n";
}

// A trailer section of exactly `size` bytes.
std::string trailer_section(std::size_t size) {
  // "X-Trailer: " (11 bytes), size minus 13 't's and the CRLF add up to size; the blank line after
  // the section is not counted.
  return "X-Trailer: " + std::string(size - 13, 't') + "\r\n";
}

// Size lines, the last chunk's included, may reach 4096 bytes before their CRLF, and trailers may
// reach 16384 bytes. One byte more gives 400 or 431, and input that never ends its line is refused
// once past the bound instead of being waited on. An unclosed quote in an extension, a size of 24
// hex digits (96 bits), a trailer line without a colon and chunk data not followed by CRLF each
// get 400.
INSTANTIATE_TEST_SUITE_P(
    ChunkedFraming, ServerWire,
    ::testing::Values(
        WireCase{"size line at its bound",
                 std::string(kChunkedHead) + size_line('5', 4096) + "hello\r\n0\r\n\r\n",
                 echoed_body("hello")},
        WireCase{"size line past its bound",
                 std::string(kChunkedHead) + size_line('5', 4097) + "hello\r\n0\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"last chunk's extension past its bound",
                 std::string(kChunkedHead) + "5\r\nhello\r\n" + size_line('0', 4097) + "\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"endless extension",
                 std::string(kChunkedHead) + "5;ext=" + std::string(60000, 'e'),
                 status_answer(400, "Bad Request")},
        // Trailer fields are read and dropped: they never become headers.
        WireCase{
            "trailers at their bound",
            std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n" + trailer_section(16384) + "\r\n",
            echoed_body("hello")},
        WireCase{
            "trailers past their bound",
            std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n" + trailer_section(16385) + "\r\n",
            status_answer(431, "Request Header Fields Too Large")},
        WireCase{"endless trailer",
                 std::string(kChunkedHead) + "0\r\nX-Trailer: " + std::string(60000, 't'),
                 status_answer(431, "Request Header Fields Too Large")},
        WireCase{"quote left open in an extension",
                 std::string(kChunkedHead) + "5;ext=\"open\r\nhello\r\n0\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"chunk size over 64 bits",
                 std::string(kChunkedHead) + "FFFFFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"trailer line without a colon",
                 std::string(kChunkedHead) + "5\r\nhello\r\n0\r\nNo-Colon\r\n\r\n",
                 status_answer(400, "Bad Request")},
        WireCase{"chunk data not followed by CRLF",
                 std::string(kChunkedHead) + "5\r\nhelloXX0\r\n\r\n",
                 status_answer(400, "Bad Request")},
        // A body no handler read is read past, extensions and trailers included, and the
        // next request on the connection is answered; broken framing there ends the connection
        // after the answer already sent.
        WireCase{"unread chunked body then the next request",
                 "POST /unread HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5;a=\"b\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"
                 "GET /status/204 HTTP/1.1\r\nConnection: close\r\n\r\n",
                 kUnreadAnswer + "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        WireCase{"unread chunked body with broken framing",
                 "POST /unread HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "zz\r\nhello\r\n0\r\n\r\nGET /status/204 HTTP/1.1\r\n\r\n",
                 kUnreadAnswer},
        // Sound framing, failing content: the handler's own failure is what is answered.
        WireCase{"corrupt gzip in sound framing",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n"
                 "8\r\nnot gzip\r\n0\r\n\r\n",
                 status_answer(500, "Internal Server Error")}),
    [](const auto& test) {
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Chunked is the one transfer coding the server removes. Any other, alone or before chunked,
// is refused with 501 before a handler runs, a chunked that is not last with 400; either way
// the connection ends, and the request after it is never read.
std::string coded(std::string_view fields) {
  // The head ends with the blank line after the fields. The body is
  // platform_testing::chunked("hello", 2), which the "chunked alone" row shows is read as "hello".
  // The GET after it shows whether the connection went on.
  return "POST / HTTP/1.1\r\n" + std::string(fields) + "\r\n" +
         platform_testing::chunked("hello", 2) + "GET / HTTP/1.1\r\n\r\n";
}

// Two Transfer-Encoding lines count as one list, so gzip on one line and chunked on the next is
// still a coding before chunked. chunked twice, a coding beside Content-Length and an empty list
// are 400.
INSTANTIATE_TEST_SUITE_P(
    TransferCodings, ServerWire,
    ::testing::Values(
        WireCase{"gzip then chunked", coded("Transfer-Encoding: gzip, chunked\r\n"),
                 status_answer(501, "Not Implemented")},
        WireCase{"deflate then chunked", coded("Transfer-Encoding: deflate,chunked\r\n"),
                 status_answer(501, "Not Implemented")},
        WireCase{"unknown coding then chunked", coded("Transfer-Encoding: x-unknown, chunked\r\n"),
                 status_answer(501, "Not Implemented")},
        WireCase{"gzip alone", coded("Transfer-Encoding: gzip\r\n"),
                 status_answer(501, "Not Implemented")},
        WireCase{"gzip and chunked on two lines",
                 coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
                 status_answer(501, "Not Implemented")},
        WireCase{"chunked then gzip", coded("Transfer-Encoding: chunked, gzip\r\n"),
                 status_answer(400, "Bad Request")},
        WireCase{"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"),
                 status_answer(400, "Bad Request")},
        WireCase{"gzip beside a Content-Length",
                 coded("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"),
                 status_answer(400, "Bad Request")},
        WireCase{"no coding at all", coded("Transfer-Encoding: ,\r\n"),
                 status_answer(400, "Bad Request")},
        WireCase{"chunked alone", coded("Transfer-Encoding: chunked\r\nConnection: close\r\n"),
                 echoed_body("hello")}),
    [](const auto& test) {
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct HeadCase {
  std::string name;
  std::string method;
  std::string path;
  std::string length;  // the Content-Length sent, "" for none
  std::string body;
};

class HeadAnswers : public ServerTest, public ::testing::WithParamInterface<HeadCase> {};

// A HEAD answer carries the length only when the handler set it; either way the connection
// goes on with the next request.
TEST_P(HeadAnswers, CarryTheHandlersLengthOnly) {
  const auto& c = GetParam();
  Reply reply;
  Reply next;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send(c.method + " " + c.path + " HTTP/1.1\r\n\r\n");
    // A HEAD answer is read with no body expected; otherwise the answer for /sized, with
    // Content-Length: 4, would wait for four bytes.
    reply = co_await client.reply(c.method == "HEAD");
    // A second request on the same connection proves the HEAD answer left no stray bytes and did
    // not end the connection.
    co_await client.send("GET /next HTTP/1.1\r\n\r\n");
    next = co_await client.reply();
  });
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (c.length.empty()) {
    EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
  } else {
    // Searching with CRLF on both sides matches the whole field line, not just a prefix of a
    // longer value.
    EXPECT_NE(reply.head.find("\r\nContent-Length: " + c.length + "\r\n"), std::string::npos)
        << reply.head;
  }
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(next.body, "GET /next ?\nno body");
}

// HEAD of "/" makes the probe write an echo, yet its answer gets no length, while GET of /empty
// gets Content-Length: 0.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadAnswers,
    ::testing::Values(HeadCase{"HEAD_of_an_empty_body", "HEAD", "/empty", "", ""},
                      HeadCase{"HEAD_of_a_written_body", "HEAD", "/", "", ""},
                      HeadCase{"HEAD_with_the_handlers_length", "HEAD", "/sized", "4", ""},
                      HeadCase{"GET_of_an_empty_body", "GET", "/empty", "0", ""},
                      HeadCase{"GET_with_the_handlers_length", "GET", "/sized", "4", "four"}),
    [](const auto& test) { return test.param.name; });

// Six requests on one connection, each answered before the next is sent: a query string, a
// Content-Length body, HEAD, a chunked body, a flushed answer and a PUT with no body.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::vector<Reply> replies;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    replies.push_back(co_await client.reply());
    co_await client.send("POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
    replies.push_back(co_await client.reply());
    co_await client.send("HEAD /c HTTP/1.1\r\n\r\n");
    replies.push_back(co_await client.reply(true));
    co_await client.send(
        "POST /d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
    replies.push_back(co_await client.reply());
    co_await client.send("GET /flush HTTP/1.1\r\n\r\n");
    replies.push_back(co_await client.reply());
    co_await client.send("PUT /e HTTP/1.1\r\n\r\n");
    replies.push_back(co_await client.reply());
  });
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].body, "GET /a ?x=1\nHost: h\nno body");
  EXPECT_EQ(replies[1].body, "POST /b ?\nContent-Length: 3\nbody[xyz]");
  EXPECT_EQ(replies[2].status, 200);
  // The probe wrote an echo for HEAD /c, yet the answer carries no length.
  EXPECT_EQ(replies[2].head.find("Content-Length"), std::string::npos) << replies[2].head;
  EXPECT_EQ(replies[2].body, "");
  EXPECT_EQ(replies[3].body, "POST /d ?\nTransfer-Encoding: chunked\nbody[hi]");
  EXPECT_EQ(replies[4].body, "one two three");
  EXPECT_NE(replies[4].head.find("Transfer-Encoding: chunked"), std::string::npos);
  // The echo lists Content-Length: 0 though the client sent no such field, so the request's
  // headers hold it for a PUT without a body.
  EXPECT_EQ(replies[5].body, "PUT /e ?\nContent-Length: 0\nno body");
}

// All six requests leave in one write, so the server must split them itself and answer in order.
// The 5-byte body of /unread is skipped, and the last request's Connection: close ends the
// connection.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  std::vector<Reply> replies;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send(
        "GET /1 HTTP/1.1\r\n\r\n"
        "POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
        "HEAD /3 HTTP/1.1\r\n\r\n"
        "GET /status/204 HTTP/1.1\r\n\r\n"
        "POST /unread HTTP/1.1\r\nContent-Length: 5\r\n\r\nskip!"
        "GET /6 HTTP/1.1\r\nConnection: close\r\n\r\n");
    replies.push_back(co_await client.reply());
    replies.push_back(co_await client.reply());
    replies.push_back(co_await client.reply(true));
    replies.push_back(co_await client.reply());
    replies.push_back(co_await client.reply());
    replies.push_back(co_await client.reply());
    const auto after = co_await client.rest();
    EXPECT_EQ(after, "") << "nothing after the last answer";
  });
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].body, "GET /1 ?\nno body");
  EXPECT_EQ(replies[1].body, "POST /2 ?\nContent-Length: 4\nbody[body]");
  EXPECT_EQ(replies[2].body, "");
  EXPECT_EQ(replies[3].status, 204);
  // The 204 answer has no Content-Length even though the probe wrote a body.
  EXPECT_EQ(replies[3].head.find("Content-Length"), std::string::npos) << replies[3].head;
  EXPECT_EQ(replies[4].body, "ignored the body");
  EXPECT_EQ(replies[5].body, "GET /6 ?\nConnection: close\nno body");
}

// 100 Continue is sent only when the handler first reads the body, and the client holds "ok" back
// until it has seen it.
TEST_F(ServerTest, ContinueIsSentWhenTheBodyIsFirstRead) {
  std::string interim;
  Reply reply;
  Reply unread;
  std::string after_unread;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // "HTTP/1.1 100 Continue\r\n\r\n" is exactly 25 bytes, so only the interim answer is taken and
    // the final answer is left for reply().
    interim = co_await client.exactly(25);
    co_await client.send("ok");
    reply = co_await client.reply();
    // A handler that never reads: no 100, and the body the client holds back cannot be
    // told from the next request, so the connection ends.
    co_await client.send(
        "POST /unread HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    unread = co_await client.reply();
    after_unread = co_await client.rest();
  });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(reply.body, "POST /x ?\nExpect: 100-continue\nContent-Length: 2\nbody[ok]");
  EXPECT_EQ(unread.body, "ignored the body");
  // The unread answer must carry Connection: close, since the withheld body cannot be skipped.
  EXPECT_NE(unread.head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(after_unread, "");
}

// windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper. The output is sized from deflateBound
// with extra room so one Z_FINISH call can complete, then cut to total_out.
std::string gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The body bound is lowered to 1 MiB, so a body inflating to 4 MiB exceeds it while only a few
// kilobytes cross the wire.
TEST_F(ServerTest, CompressedBodiesAreInflatedUnderTheBound) {
  HTTP::Limits limits;
  limits.body = 1024 * 1024;
  start(limits);
  Reply small;
  std::string bomb_answer;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    // The echo expected below holds different bytes from those sent and has no Content-Encoding or
    // Content-Length lines, so the handler sees the decoded body with its declared charset applied
    // and neither field.
    const auto packed = gzip("caf\xe9");
    co_await client.send(
        "POST /g HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Type: text/plain; "
        "charset=latin1\r\nContent-Length: " +
        std::to_string(packed.size()) + "\r\n\r\n" + packed);
    small = co_await client.reply();

    // A few kilobytes that inflate past the bound.
    const auto bomb = gzip(std::string(limits.body * 4, 'z'));
    // Uses a connection of its own, so rest() collects only the 413 answer and the close after it.
    auto second = co_await Client::connect(endpoint);
    co_await second.send("POST /g HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
    bomb_answer = co_await second.rest();
  });
  EXPECT_EQ(small.body, "POST /g ?\nContent-Type: text/plain; charset=latin1\nbody[caf\xc3\xa9]");
  EXPECT_EQ(bomb_answer, status_answer(413, "Payload Too Large"));
}

// The bytes sent right after the head reach the upgrade procedure as raw.buffered and are echoed
// first as "early:early bytes|"; then "ping" is echoed from the socket.
TEST_F(ServerTest, UpgradeHandsOverTheConnectionWithBufferedBytes) {
  std::string head;
  std::string echoed;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send("GET /upgrade HTTP/1.1\r\nConnection: Upgrade\r\n\r\nearly bytes");
    const std::string expected_head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    // exactly leaves any echo bytes that came with the head in the buffer for the next call.
    head = co_await client.exactly(expected_head.size());
    const std::string first = "early:early bytes|";
    echoed = co_await client.exactly(first.size());
    co_await client.send("ping");
    echoed += co_await client.exactly(4);
  });
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(echoed, "early:early bytes|ping");
}

// Content-Length: 4 and "body" arrive with the head, yet after the upgrade both flush and
// read_body throw, and the report is all that follows the 101 head.
TEST_F(ServerTest, UpgradedRequestNoLongerReachesTheConnection) {
  std::string answer;
  serve([&]() -> awaitable<void> {
    auto client = co_await Client::connect(endpoint);
    co_await client.send(
        "GET /upgrade-then-reach-back HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 4\r\n"
        "\r\nbody");
    answer = co_await client.rest();
  });
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"
            "flush failed|read failed");
}

// Both limits are one second. The silent client sends nothing and is closed with no answer. The
// dribbler's 400 ms gaps never trip the idle limit, so only the head limit, counted from its first
// byte, can close it, at about one second. If it were counted from the last piece, the close could
// not come before about 1.8 s. The third client is closed with nothing more once its answered
// connection sits idle.
TEST_F(ServerTest, SilentAndSlowClientsAreClosed) {
  HTTP::Limits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::seconds(1);
  start(limits);
  std::string silent, slow, after_answer;
  std::chrono::steady_clock::duration slow_took{};
  serve(
      [&]() -> awaitable<void> {
        auto quiet = co_await Client::connect(endpoint);
        // rest() returns "" only when the server closes without writing anything.
        silent = co_await quiet.rest();

        auto dribbler = co_await Client::connect(endpoint);
        const auto began = std::chrono::steady_clock::now();
        for (const char* piece : {"GET / HT", "TP/1.1\r\n", "Host: x\r\n"}) {
          co_await dribbler.send(piece);
          co_await testing_support::pause(std::chrono::milliseconds(400));
        }
        slow = co_await dribbler.rest();
        slow_took = std::chrono::steady_clock::now() - began;

        auto idle = co_await Client::connect(endpoint);
        co_await idle.send("GET /status/204 HTTP/1.1\r\n\r\n");
        (void)co_await idle.reply();
        // After the 204 answer the connection sits idle, and the server must close it without
        // sending more.
        after_answer = co_await idle.rest();
      },
      std::chrono::seconds(8));
  EXPECT_EQ(silent, "");
  EXPECT_EQ(slow, "");
  EXPECT_LT(slow_took, std::chrono::milliseconds(1900))
      << "the head limit runs from its first byte";
  EXPECT_EQ(after_answer, "");
}

// listen must keep running until close, then return; the completion handler records that it did.
TEST_F(ServerTest, ListenReturnsWhenClosed) {
  start();
  bool returned = false;
  run_co([&]() -> awaitable<void> {
    testing_support::Event listen_returned;
    // The completion handler runs when listen ends, whether it returned or threw, and wakes the
    // waiting test.
    asio::co_spawn(co_await asio::this_coro::executor, server->listen(), [&](std::exception_ptr) {
      returned = true;
      listen_returned.set();
    });
    // After settle, listen must still be running, since nothing has closed the server yet.
    co_await testing_support::settle();
    EXPECT_FALSE(returned);
    server->close();
    co_await listen_returned.wait();
  });
  EXPECT_TRUE(returned);
}

// The first server holds a port, so binding it again fails. The rows check each message: a port in
// use, ports outside 0 to 65535 (70000 and -1) failing the lookup, a name that does not resolve,
// and an address the machine cannot bind.
TEST(ServerBind, FailuresCarryTheirTexts) {
  HTTP::Server first({&probe()});
  const auto taken = first.bind_tcp("127.0.0.1", 0).port();
  HTTP::Server second({&probe()});
  struct Case {
    std::string host;
    std::int32_t port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", taken,
       "Could not bind to '127.0.0.1:" + std::to_string(taken) + "': Address in use"},
      {"127.0.0.1", 70000,
       "Hostname lookup for 127.0.0.1 failed: The requested service 70000 is not available for "
       "the requested socket type STREAM"},
      {"127.0.0.1", -1,
       "Hostname lookup for 127.0.0.1 failed: The requested service -1 is not available for the "
       "requested socket type STREAM"},
      {"nonexistent.invalid", 8080,
       "Hostname lookup for nonexistent.invalid failed: No address found"},
      // Not the machine's address: the C library's own text.
      {"192.0.2.1", 0, "Could not bind to '192.0.2.1:0': Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    try {
      second.bind_tcp(c.host, c.port);
      ADD_FAILURE() << c.host << ":" << c.port << " bound";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Port 0 lets the system choose; the endpoint tells which.
  const auto chosen = second.bind_tcp("localhost", 0);
  EXPECT_NE(chosen.port(), 0);
  EXPECT_TRUE(chosen.address().is_loopback());
}

// ASCII names and the empty string pass through unchanged. Labels holding non-ASCII UTF-8 are
// rewritten to their "xn--" form, while plain labels beside them stay as they are. Bytes that are
// not valid UTF-8 are returned as given.
TEST(ServerBind, NonAsciiLabelsGetTheirAsciiForm) {
  struct Case {
    std::string_view host, ascii;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost", "localhost"},
           {"b\xc3\xbc"
            "cher.example",
            "xn--bcher-kva.example"},
           {"m\xc3\xbc"
            "nchen",
            "xn--mnchen-3ya"},
           {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88",
            "xn--r8jz45g.xn--zckzah"},
           {"a.\xe2\x98\x83.b", "a.xn--n3h.b"},
           {"", ""},
           {"bad\xff.utf8", "bad\xff.utf8"},
       }) {
    EXPECT_EQ(HTTP::detail::host_to_ascii(c.host), c.ascii) << c.host;
  }
}

// Handlers are linked in the order given, and the last has no next; an empty list is refused with
// invalid_argument.
TEST(ServerConstruction, LinksTheChainInOrder) {
  Probe a, b, c;
  HTTP::Server server({&a, &b, &c});
  EXPECT_EQ(a.next(), &b);
  EXPECT_EQ(b.next(), &c);
  EXPECT_EQ(c.next(), nullptr);
  EXPECT_THROW(HTTP::Server({}), std::invalid_argument);
}

// An application's own context type, counting the contexts that go.
struct Counted : HTTP::Context {
  using HTTP::Context::Context;
  // Counts every destruction and then calls the hook, which the test uses to learn when the third
  // context is gone.
  ~Counted() override {
    ++destroyed;
    if (on_destroyed) {
      on_destroyed();
    }
  }
  // Static, so it persists across tests, which is why the test resets it to 0 before counting.
  static inline int destroyed = 0;
  static inline std::function<void()> on_destroyed;
  int calls = 0;  // a fresh context has seen none
};

// Answers with the calls its context has seen and the contexts gone before it.
class CountedHandler : public HTTP::Handler {
 public:
  // The cast checks that the server built a Counted. The body "calls destroyed" shows that a fresh
  // context has seen one call, and how many contexts went before it.
  awaitable<void> call(HTTP::Context& context) override {
    auto* counted = dynamic_cast<Counted*>(&context);
    EXPECT_NE(counted, nullptr) << "the server built another type";
    if (counted != nullptr) {
      ++counted->calls;
      context.response.write(std::to_string(counted->calls) + " " +
                             std::to_string(Counted::destroyed));
    }
    co_return;
  }
};

// Every request of a keep-alive connection gets a fresh context of the type given, the one
// before it gone first; the last goes once its answer is out.
TEST(ServerContextType, EachRequestGetsAFreshContextOfTheGivenType) {
  CountedHandler handler;
  // ContextType::of<Counted>() makes the server build each request's context as a Counted.
  HTTP::Server server({&handler}, {}, HTTP::ContextType::of<Counted>());
  const auto endpoint = server.bind_tcp("127.0.0.1", 0);
  Counted::destroyed = 0;
  std::vector<std::string> bodies;
  run_co([&]() -> awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, server.listen(), asio::detached);
    testing_support::Event all_gone;
    // The third context goes only after its answer is out, so the test waits on this event rather
    // than on the last reply.
    Counted::on_destroyed = [&all_gone] {
      if (Counted::destroyed == 3) {
        all_gone.set();
      }
    };
    auto client = co_await Client::connect(endpoint);
    for (int i = 0; i < 3; ++i) {
      co_await client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      bodies.push_back((co_await client.reply()).body);
    }
    co_await all_gone.wait();
    // Closing the client and the server lets the connection task and listen finish, so run_co
    // returns.
    client.socket.close();
    server.close();
  });
  // Cleared because the hook captures all_gone, a local of the finished coroutine, and the static
  // outlives it.
  Counted::on_destroyed = nullptr;
  // "1 0", "1 1", "1 2": each context sees one call, and the context before it is always gone
  // before the next request runs.
  EXPECT_EQ(bodies, (std::vector<std::string>{"1 0", "1 1", "1 2"}));
  EXPECT_EQ(Counted::destroyed, 3);
}

}  // namespace
