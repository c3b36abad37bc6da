/*
 * Unit tests for HTTP::Response framing, plus small checks on Handler chaining and Request body
 * caching. Each response writes through a Recorder, which keeps every byte and counts write calls,
 * so a test can compare the exact wire text and how many calls produced it. The table-driven
 * ResponseFraming test replays a case's headers, writes and "|" flushes, finishes twice, and
 * compares the bytes and keep_alive(). The other tests cover the Connection header, status
 * validation, respond_with_status, upgrades, reason phrases, a chain whose last handler has no
 * next, and request bodies read once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/response.hpp"
#include "run_co.hpp"

namespace {

using boost::asio::awaitable;
using HTTP::Response;
using testing_support::run_co;

// Records what a response puts on the wire, and how many writes it took.
class Recorder : public HTTP::ResponseOutput {
 public:
  // Appends the bytes and counts one write, so a test can tell a single write from several.
  awaitable<void> write(std::string_view bytes) override {
    wire += bytes;
    ++writes;
    co_return;
  }
  // Joins every piece but counts the whole call as one write; CompleteResponseGoesOutInOneWrite
  // relies on head and body arriving through either method in a single call.
  awaitable<void> write_all(std::span<const std::string_view> pieces) override {
    for (auto piece : pieces) {
      wire += piece;
    }
    ++writes;
    co_return;
  }
  std::string wire;
  int writes = 0;
};

// One row of the framing table: a response built from a status, headers and parts, with the exact
// bytes and keep-alive result it must give.
struct FramingCase {
  std::string name;
  // True for a HEAD answer; passed as the Response's second constructor argument.
  bool head_only;
  int status;
  std::vector<std::string> parts;  // written in order; "|" flushes
  std::vector<std::pair<std::string, std::string>> headers;
  // The full wire text after both finish calls; comparing it exactly also checks header order and
  // that the second finish adds nothing.
  std::string expected;
  bool kept = true;  // the connection may carry another response afterwards
};

class ResponseFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ResponseFraming, PutsExactBytesOnTheWire) {
  const auto& c = GetParam();
  Recorder out;
  // Starts false, so a case that expects true proves keep_alive() reported it.
  bool kept = false;
  run_co([&]() -> awaitable<void> {
    // The third argument is true, so the connection may be kept and only the response's own rules
    // can turn keep_alive() off.
    Response response(&out, c.head_only, true);
    response.set_status(c.status);
    // Headers are added, not set, so the "several values" case keeps both entries; its expected
    // output shows both lines spelled like the first name.
    for (const auto& [name, value] : c.headers) {
      response.headers().add(name, value);
    }
    for (const auto& part : c.parts) {
      // A "|" part flushes instead of writing, and any flush before finish switches a body without
      // a declared length to chunked framing.
      if (part == "|") {
        co_await response.flush();
      } else {
        response.write(part);
      }
    }
    co_await response.finish();
    co_await response.finish();  // a second finish sends nothing
    kept = response.keep_alive();
  });
  // The case name is streamed so a failure shows which row broke.
  EXPECT_EQ(out.wire, c.expected) << c.name;
  EXPECT_EQ(kept, c.kept) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseFraming,
    ::testing::Values(FramingCase{"complete body gets its length",
                                  false,
                                  200,
                                  {"hel", "lo"},
                                  {{"X-A", "1"}},
                                  "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello"},
                      FramingCase{"empty body",
                                  false,
                                  404,
                                  {},
                                  {},
                                  "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
                      FramingCase{"several values on several lines",
                                  false,
                                  200,
                                  {},
                                  {{"A", "1"}, {"a", "2"}},
                                  "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\nContent-Length: 0\r\n\r\n"},
                      FramingCase{"flushed body is chunked",
                                  false,
                                  200,
                                  {"ab", "|", "c", "|", "|", "def"},
                                  {},
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\nab\r\n1\r\nc\r\n3\r\ndef\r\n0\r\n\r\n"},
                      FramingCase{"flush of nothing sends only the head",
                                  false,
                                  200,
                                  {"|"},
                                  {},
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
                      FramingCase{"chunk size in hex",
                                  false,
                                  200,
                                  {std::string(26, 'x'), "|"},
                                  {},
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" +
                                      std::string(26, 'x') + "\r\n0\r\n\r\n"},
                      // A HEAD answer's length is the GET's, which only the handler knows.
                      FramingCase{"HEAD makes up no length from what was written",
                                  true,
                                  200,
                                  {"hello"},
                                  {},
                                  "HTTP/1.1 200 OK\r\n\r\n"},
                      FramingCase{"HEAD of an empty body makes up no length",
                                  true,
                                  404,
                                  {},
                                  {},
                                  "HTTP/1.1 404 Not Found\r\n\r\n"},
                      FramingCase{"HEAD with a declared length",
                                  true,
                                  200,
                                  {},
                                  {{"Content-Length", "5000"}},
                                  "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"},
                      FramingCase{"HEAD flushed: head only",
                                  true,
                                  200,
                                  {"abc", "|", "d"},
                                  {},
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
                      FramingCase{"204 has no body and no framing",
                                  false,
                                  204,
                                  {"dropped"},
                                  {{"Content-Length", "7"}},
                                  "HTTP/1.1 204 No Content\r\n\r\n"},
                      FramingCase{"304 flushed has no body and no framing",
                                  false,
                                  304,
                                  {"x", "|", "y"},
                                  {},
                                  "HTTP/1.1 304 Not Modified\r\n\r\n"},
                      FramingCase{"1xx has no body and ends the connection",
                                  false,
                                  103,
                                  {"x"},
                                  {},
                                  "HTTP/1.1 103 Early Hints\r\nConnection: close\r\n\r\n",
                                  false},
                      FramingCase{"stale framing headers are replaced",
                                  false,
                                  200,
                                  {"abc"},
                                  {{"Transfer-Encoding", "chunked"}, {"Content-Length", "99"}},
                                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
                      FramingCase{"declared length streams without chunks",
                                  false,
                                  206,
                                  {"ab", "|", "cd"},
                                  {{"Content-Length", "4"}},
                                  "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\nabcd"},
                      FramingCase{"bytes past a declared length are not sent",
                                  false,
                                  200,
                                  {"ab", "|", "cdef"},
                                  {{"Content-Length", "3"}},
                                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
                                  false},
                      FramingCase{"a declared length not reached ends the connection",
                                  false,
                                  200,
                                  {"ab", "|"},
                                  {{"Content-Length", "3"}},
                                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab",
                                  false},
                      FramingCase{"code without a reason keeps the space",
                                  false,
                                  599,
                                  {},
                                  {},
                                  "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& test) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes '_'; the cast keeps std::isalnum away from negative char values.
      std::string name;
      for (char c : test.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// A finished body of 100000 bytes must leave together with its head in one write call, not as a
// head and then a body.
TEST(Response, CompleteResponseGoesOutInOneWrite) {
  Recorder out;
  run_co([&]() -> awaitable<void> {
    Response response(&out, false, true);
    response.write(std::string(100000, 'b'));
    co_await response.finish();
  });
  EXPECT_EQ(out.writes, 1);
  // The expected size is the head with Content-Length: 100000 plus the 100000 body bytes.
  EXPECT_EQ(out.wire.size(),
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n").size() + 100000);
}

// These rows show when Connection is written. It is close when the connection may not be kept,
// keep-alive for an HTTP/1.0 peer whose connection may be kept, and absent for HTTP/1.1. A
// handler's own Connection: close stays where the handler set it, before Content-Length, and turns
// keep_alive() off.
TEST(Response, ConnectionHeaderFollowsKeepAlive) {
  struct Case {
    bool keep_alive;
    bool http10;
    std::string handler_connection;
    std::string expected_head;
    bool kept;
  };
  const std::vector<Case> cases = {
      {true, false, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {false, false, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {true, true, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true},
      // A handler that says close is taken at its word.
      {true, false, "close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    Recorder out;
    // Starts true, so cases that expect false prove the response turned it off.
    bool kept = true;
    run_co([&]() -> awaitable<void> {
      Response response(&out, false, c.keep_alive);
      // Marks the peer as HTTP/1.0; the status line still says HTTP/1.1, as every expected head
      // shows.
      response.set_http10(c.http10);
      if (!c.handler_connection.empty()) {
        response.headers().set("Connection", c.handler_connection);
      }
      co_await response.finish();
      kept = response.keep_alive();
    });
    EXPECT_EQ(out.wire, c.expected_head);
    EXPECT_EQ(kept, c.kept) << c.expected_head;
  }
}

// For an HTTP/1.0 peer a flushed body cannot be chunked, so it goes out raw with no length, and
// Connection: close makes the end of the connection mark the end of the body.
TEST(Response, Http10StreamedBodyEndsWithTheConnection) {
  Recorder out;
  bool kept = true;
  run_co([&]() -> awaitable<void> {
    Response response(&out, false, true);
    response.set_http10(true);
    response.write("ab");
    co_await response.flush();
    response.write("cd");
    co_await response.finish();
    kept = response.keep_alive();
  });
  EXPECT_EQ(out.wire, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd");
  EXPECT_FALSE(kept);
}

// Codes 100 to 999 are accepted, and anything outside throws invalid_argument naming the code.
// Once the head is flushed, set_status throws runtime_error while write still works. On a closed
// response, set_status, write and respond_with_status all throw.
TEST(Response, StatusRules) {
  Response response;
  for (int bad : {0, 99, 1000, -200}) {
    try {
      response.set_status(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid HTTP status code: " + std::to_string(bad));
    }
  }
  response.set_status(100);
  response.set_status(999);
  EXPECT_EQ(response.status(), 999);

  // Flushing sends the head, which freezes the status from then on.
  run_co([&]() -> awaitable<void> { co_await response.flush(); });
  try {
    response.set_status(200);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Headers already sent");
  }
  response.write("still allowed while open");

  Response closed;
  closed.close();
  // Unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // deduces one element type for the loop.
  for (auto attempt : {+[](Response& r) { r.set_status(500); }, +[](Response& r) { r.write("x"); },
                       +[](Response& r) { r.respond_with_status(500); }}) {
    try {
      attempt(closed);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Closed stream");
    }
  }
}

// respond_with_status drops the status, headers and body set before it and writes "400 Bad
// Request\n" (16 bytes) as text/plain. It also closes the response so nothing more can be added,
// and finish still sends the answer.
TEST(Response, StatusAnswerResetsAndCloses) {
  Recorder out;
  run_co([&]() -> awaitable<void> {
    Response response(&out, false, true);
    response.set_status(201);
    response.headers().set("X-Gone", "1");
    response.write("discarded");
    response.respond_with_status(400);
    EXPECT_TRUE(response.closed());
    EXPECT_EQ(response.status(), 400);
    co_await response.finish();
  });
  EXPECT_EQ(out.wire,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n"
            "400 Bad Request\n");
}

// An upgrade sends the 101 head at once, with the handler's headers and no framing fields; the
// later finish adds no second write.
TEST(Response, UpgradeWritesTheHeadAtOnce) {
  Recorder out;
  run_co([&]() -> awaitable<void> {
    Response response(&out, false, true);
    response.set_status(101);
    response.headers().set("Upgrade", "websocket");
    response.headers().set("Connection", "Upgrade");
    co_await response.upgrade([](HTTP::RawConnection) -> awaitable<void> { co_return; });
    EXPECT_EQ(
        out.wire,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_TRUE(response.upgraded());
    EXPECT_TRUE(response.headers_sent());
    co_await response.finish();
  });
  EXPECT_EQ(out.writes, 1) << "finish after an upgrade sends nothing";
}

TEST(Response, ReasonPhrases) {
  EXPECT_EQ(Response::reason_phrase(404), "Not Found");
  EXPECT_EQ(Response::reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(Response::reason_phrase(101), "Switching Protocols");
  // An unknown code has an empty phrase, which is why the 599 status line in the framing table
  // ends with a space before CRLF.
  EXPECT_EQ(Response::reason_phrase(799), "");
}

// Counts its calls and always passes on, so the last handler in a chain calls call_next with
// nothing after it.
class Terminal : public HTTP::Handler {
 public:
  awaitable<void> call(HTTP::Context& context) override {
    ++calls;
    co_await call_next(context);
  }
  int calls = 0;
};

// first passes to last, and last's call_next, having no next handler, answers 404 itself: a closed
// response with the text/plain body "404 Not Found\n".
TEST(Handler, CallNextWithoutNextAnswers404) {
  Terminal first;
  Terminal last;
  first.set_next(&last);
  HTTP::Context context;
  run_co([&]() -> awaitable<void> { co_await first.call(context); });
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(last.calls, 1);
  EXPECT_EQ(context.response.status(), 404);
  EXPECT_TRUE(context.response.closed());
  EXPECT_EQ(context.response.buffered(), "404 Not Found\n");
  EXPECT_EQ(context.response.headers().get("Content-Type"), "text/plain");
}

// read_body reads the source once and hands out the cached text after that. take_body moves the
// text out, so a later read or take gives an empty string, not nullopt. A request set up without a
// body gives nullopt and never reads.
TEST(Request, BodyIsReadOnceAndCached) {
  class CountingSource : public HTTP::BodySource {
   public:
    awaitable<std::string> read_all() override {
      ++reads;
      co_return "payload";
    }
    int reads = 0;
  };
  CountingSource source;
  HTTP::Request with_body;
  // The flag tells whether the request has a body; with false the source is never called.
  with_body.set_body_source(&source, true);
  HTTP::Request without_body;
  without_body.set_body_source(&source, false);
  HTTP::Request taken;
  taken.set_body_source(&source, true);
  run_co([&]() -> awaitable<void> {
    EXPECT_EQ(co_await with_body.read_body(), std::optional<std::string>("payload"));
    EXPECT_EQ(co_await with_body.read_body(), std::optional<std::string>("payload"));
    EXPECT_EQ(co_await without_body.read_body(), std::nullopt);
    EXPECT_EQ(co_await without_body.take_body(), std::nullopt);
    // Taken by its last reader: the text is handed over, and later reads find it gone.
    EXPECT_EQ(co_await with_body.take_body(), std::optional<std::string>("payload"));
    EXPECT_EQ(co_await with_body.read_body(), std::optional<std::string>(""));
    EXPECT_EQ(co_await taken.take_body(), std::optional<std::string>("payload"));
    EXPECT_EQ(co_await taken.take_body(), std::optional<std::string>(""));
  });
  // Two reads: one for with_body, whose text is cached for its later calls, and one for taken;
  // without_body never reads.
  EXPECT_EQ(source.reads, 2);
}

}  // namespace
