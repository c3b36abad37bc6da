// The request reader on bytes alone: limits, malformed heads, body framing and decoding.

#include "http_parser.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chunked_body.hpp"

namespace {

using HTTP::detail::HeadResult;
using HTTP::detail::RequestReader;
using Kind = HeadResult::Kind;

// Compresses data with one deflate call using Z_FINISH. window_bits picks the wrapper: 16 +
// MAX_WBITS gives gzip, a negative value gives raw deflate, and plain MAX_WBITS gives zlib, as the
// three helpers below use. The buffer is deflateBound plus slack so that one call can reach
// Z_STREAM_END. The result is trimmed to total_out. EXPECT_EQ only records a failure, so the
// function still returns its output.
std::string compress(std::string_view data, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
std::string gzip(std::string_view data) { return compress(data, 16 + MAX_WBITS); }
std::string raw_deflate(std::string_view data) { return compress(data, -MAX_WBITS); }
std::string zlib_deflate(std::string_view data) { return compress(data, MAX_WBITS); }

using platform_testing::chunked;

// Gathers everything one parse run produced, so each test can inspect the head, the request and
// the body outcome together.
struct Parsed {
  HeadResult head;
  HTTP::Request request;
  std::string body;
  std::string failure;   // message of a failed body read
  int refusal = 0;       // the answer the server gives in place of the handlers' own
  std::size_t held = 0;  // most bytes left unconsumed while the body still wanted more
};

// Feeds `bytes` as a server would, `piece` bytes at a time (0: all at once).
Parsed parse(std::string_view bytes, std::size_t piece = 0, HTTP::Limits limits = {}) {
  Parsed out;
  RequestReader reader(limits);
  std::string buffer;
  std::size_t at = 0;
  // Appends the next piece, or everything left when piece is 0, and returns false once every byte
  // has been fed.
  auto more = [&] {
    if (at >= bytes.size()) {
      return false;
    }
    const auto n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    buffer.append(bytes.substr(at, n));
    at += n;
    return true;
  };
  // One piece is fed before the loop, so the first read_head already has bytes to look at.
  more();
  for (;;) {
    // read_head sees only the unconsumed tail, because whatever it reports as consumed is erased
    // straight after.
    out.head = reader.read_head(buffer, out.request);
    buffer.erase(0, out.head.consumed);
    // The loop stops on Complete or Refused. It also stops when input runs out while the head
    // still needs more; the kind then stays NeedMore and the early return below hands that back.
    if (out.head.kind != Kind::NeedMore || !more()) {
      break;
    }
  }
  if (out.head.kind != Kind::Complete) {
    return out;
  }
  try {
    while (!reader.body_done()) {
      // read_body returns how many buffered bytes it used. Those bytes are erased, and the rest
      // waits for the next call.
      buffer.erase(0, reader.read_body(buffer));
      if (!reader.body_done()) {
        // held records the most bytes left waiting while the body is unfinished. ChunkBounds uses
        // it to check that buffering stays bounded.
        out.held = std::max(out.held, buffer.size());
      }
      if (!reader.body_done() && !more()) {
        out.failure = "truncated";
        return out;
      }
    }
    out.body = reader.take_body();
  } catch (const std::exception& e) {
    out.failure = e.what();
    out.refusal = reader.refusal();
  }
  return out;
}

struct LimitCase {
  std::string name;
  std::string bytes;
  Kind kind;
  int status;
};

class HeadLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HeadLimits, AnswerAtTheBoundaries) {
  const auto& c = GetParam();
  // Each case is fed whole and in 1000-byte pieces, so a limit must trip the same way however the
  // head arrives.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
    const auto parsed = parse(c.bytes, piece);
    EXPECT_EQ(parsed.head.kind, c.kind) << c.name << " piece " << piece;
    EXPECT_EQ(parsed.head.status, c.status) << c.name << " piece " << piece;
  }
}

// A request line of exactly `size` bytes.
std::string line_of(std::size_t size) {
  // Pads the target with 'a' so that "GET /", the padding and " HTTP/1.1" total exactly size
  // bytes. For example, 8192 gives 8178 'a's. A size below 14 would underflow.
  const std::string frame = "GET / HTTP/1.1";
  return "GET /" + std::string(size - frame.size(), 'a') + " HTTP/1.1";
}
// A header block of exactly `size` bytes (every field line with its CRLF).
std::string block_of(std::size_t size) {
  // Each filler line is "X-Fill: " (8 bytes), 990 'b's and CRLF, 1000 bytes in all. Fillers are
  // added while more than 1000 bytes remain, then a "Y:" line with left - 4 'c's closes the exact
  // size. For 16384 that is 16 fillers plus a 384-byte line.
  std::string block;
  while (size - block.size() > 1000) {
    block += "X-Fill: " + std::string(990, 'b') + "\r\n";
  }
  const auto left = size - block.size();
  return block + "Y:" + std::string(left - 4, 'c') + "\r\n";
}

// The cases show what each default limit counts. The 8192-byte line limit excludes the line's
// CRLF. The 16384-byte block limit includes every field line's CRLF but not the closing empty
// line. A line or block with no end is refused once it passes the limit, without waiting for more
// input.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadLimits,
    ::testing::Values(
        LimitCase{"line at the limit", line_of(8192) + "\r\n\r\n", Kind::Complete, 0},
        LimitCase{"line over the limit", line_of(8193) + "\r\n\r\n", Kind::Refused, 414},
        LimitCase{"endless line", std::string(20000, 'G'), Kind::Refused, 414},
        LimitCase{"block at the limit", "GET / HTTP/1.1\r\n" + block_of(16384) + "\r\n",
                  Kind::Complete, 0},
        LimitCase{"block over the limit", "GET / HTTP/1.1\r\n" + block_of(16385) + "\r\n",
                  Kind::Refused, 431},
        LimitCase{"endless block", "GET / HTTP/1.1\r\n" + block_of(30000), Kind::Refused, 431},
        LimitCase{"both at their limits", line_of(8192) + "\r\n" + block_of(16384) + "\r\n",
                  Kind::Complete, 0},
        LimitCase{"incomplete head waits", "GET / HTTP/1.1\r\nHost: x\r\n", Kind::NeedMore, 0}),
    [](const auto& test) {
      // Turns each case name into a test name, replacing every non-alphanumeric byte with '_'.
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// With a request-line limit of 20, "GET /aaaaaa HTTP/1.1" is 5 + 6 + 9 = 20 bytes and passes,
// while one more 'a' gives 414. With a block limit of 10, "A:123456" plus CRLF is 10 bytes and
// passes, while 11 gives 431.
TEST(RequestReader, ExactLimitsAreConfigurable) {
  HTTP::Limits limits;
  limits.request_line = 20;
  limits.header_block = 10;
  EXPECT_EQ(parse("GET /aaaaaa HTTP/1.1\r\n\r\n", 0, limits).head.kind, Kind::Complete);
  EXPECT_EQ(parse("GET /aaaaaaa HTTP/1.1\r\n\r\n", 0, limits).head.status, 414);
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nA:123456\r\n\r\n", 0, limits).head.kind, Kind::Complete);
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nA:1234567\r\n\r\n", 0, limits).head.status, 431);
}

class MalformedHead : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedHead, IsRefusedWith400) {
  const auto parsed = parse(GetParam());
  EXPECT_EQ(parsed.head.kind, Kind::Refused);
  EXPECT_EQ(parsed.head.status, 400);
}

// Rows cover control bytes, DEL or tab in the method or target, a non-token method, an empty
// method or target, a bare LF, a wrong version or protocol, a missing version, a bad field name, a
// missing colon, and a control byte in a value. They also cover a non-numeric, conflicting or
// overflowing Content-Length, Content-Length together with chunked in either order, and chunked
// that is not the last coding, even when split over two lines. The count 19 keeps the embedded NUL
// in its string.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedHead,
    ::testing::Values(
        std::string("GET /a\x01b HTTP/1.1\r\n\r\n"), std::string("GET /a\x7f HTTP/1.1\r\n\r\n"),
        std::string("GET /a\tb HTTP/1.1\r\n\r\n"), std::string("GE\x02T / HTTP/1.1\r\n\r\n"),
        std::string("GET\x00 / HTTP/1.1\r\n\r\n", 19), std::string("G(T / HTTP/1.1\r\n\r\n"),
        std::string(" / HTTP/1.1\r\n\r\n"), std::string("GET  HTTP/1.1\r\n\r\n"),
        std::string("GET / HTTP/1.1\n\r\n\r\n"), std::string("GET / HTTP/2.0\r\n\r\n"),
        std::string("GET / HTTX/1.1\r\n\r\n"), std::string("GET /\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nNo-Colon\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nX: a\x01\x62\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                    "gzip\r\n\r\n")));

TEST(RequestReader, TransferCodingOtherThanChunkedIsRefusedWith501) {
  // The server's wire tests hold the whole table; here the answer comes from the head alone,
  // however it arrives.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    // Here chunked is last, so the framing is valid, but gzip as a transfer coding is refused with
    // 501. The case is fed whole and byte by byte.
    const auto parsed = parse("POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", piece);
    EXPECT_EQ(parsed.head.kind, Kind::Refused) << piece;
    EXPECT_EQ(parsed.head.status, 501) << piece;
  }
}

TEST(RequestReader, DeclaredBodyOverTheBoundIsRefusedAtTheHead) {
  HTTP::Limits limits;
  limits.body = 100;
  // A Content-Length equal to limits.body passes. One more is refused with 413 from the head
  // alone, and that request sends no body bytes at all.
  EXPECT_EQ(
      parse("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 0, limits)
          .head.kind,
      Kind::Complete);
  const auto over = parse("POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 0, limits);
  EXPECT_EQ(over.head.kind, Kind::Refused);
  EXPECT_EQ(over.head.status, 413);
}

TEST(RequestReader, FillsTheRequest) {
  // Fed in 7-byte pieces. The empty lines before the request line are skipped. The target is split
  // into path and query without percent-decoding. " v " is trimmed to "v". X_Odd and x-odd merge
  // into one entry, "v,w", that keeps the spelling "X_Odd" at index 1, behind Host.
  const auto parsed = parse(
      "\r\n\r\nPATCH /a/b%20c?x=1&y=%41 HTTP/1.0\r\nHost: t.example\r\nX_Odd:  v \r\n"
      "x-odd: w\r\n\r\n",
      7);
  ASSERT_EQ(parsed.head.kind, Kind::Complete);
  const auto& r = parsed.request;
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/a/b%20c?x=1&y=%41");
  EXPECT_EQ(r.path, "/a/b%20c");
  EXPECT_EQ(r.query, "x=1&y=%41");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.headers.get("host"), "t.example");
  EXPECT_EQ(r.headers.get("X-Odd"), "v,w");
  EXPECT_EQ(r.headers.begin()[1].name, "X_Odd");
  EXPECT_FALSE(r.has_body());
}

TEST(RequestReader, SplitsTargets) {
  struct Case {
    std::string_view target, path, query;
  };
  // The path ends at the first '?' or '#'. The query runs from the first '?' and may hold further
  // '?'. A fragment is dropped. An absolute-form target loses its scheme and authority, and an
  // empty path becomes "/". "*" and repeated slashes pass through untouched.
  for (const auto& c : std::vector<Case>{{"/", "/", ""},
                                         {"/a?", "/a", ""},
                                         {"/a?b?c", "/a", "b?c"},
                                         {"?q", "/", "q"},
                                         {"/p#frag", "/p", ""},
                                         {"http://h.example:80/x/y?z", "/x/y", "z"},
                                         {"http://h.example", "/", ""},
                                         {"http://h.example?q", "/", "q"},
                                         {"*", "*", ""},
                                         {"/%7e//x", "/%7e//x", ""}}) {
    std::string path, query;
    HTTP::detail::split_target(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(RequestReader, BodylessPostAndPutCarryContentLengthZero) {
  struct Case {
    std::string head;
    std::optional<std::string> length;
  };
  // POST and PUT with no body end up carrying Content-Length "0" whether or not they sent it.
  // DELETE keeps the "0" it sent, and GET gets none. The method match is case-sensitive, so
  // lowercase "post" gets nothing.
  for (const auto& c : std::vector<Case>{
           {"POST / HTTP/1.1\r\n\r\n", "0"},
           {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "0"},
           {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
           {"DELETE / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "0"},
           {"post / HTTP/1.1\r\n\r\n", std::nullopt},
       }) {
    const auto parsed = parse(c.head);
    ASSERT_EQ(parsed.head.kind, Kind::Complete) << c.head;
    EXPECT_FALSE(parsed.request.has_body()) << c.head;
    EXPECT_EQ(parsed.request.headers.get_opt("Content-Length"), c.length) << c.head;
  }
}

TEST(RequestReader, KeepAliveAndExpect) {
  struct Case {
    std::string head;
    bool keep_alive;
    bool expects_continue;
  };
  // HTTP/1.1 keeps the connection open unless "close" appears anywhere in Connection. HTTP/1.0
  // closes unless keep-alive is asked for. expects_continue holds only for a case-insensitive
  // 100-continue on an HTTP/1.1 request that has a body. The reader is driven directly with the
  // whole head in one string.
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\n\r\n", true, false},
           {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false},
           {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", false, false},
           {"GET / HTTP/1.0\r\n\r\n", false, false},
           {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
           {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", true, true},
           // Nothing to continue with: no body.
           {"POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", true, false},
           // HTTP/1.0 clients do not know 100 (RFC 9110 section 10.1.1).
           {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false, false},
       }) {
    RequestReader reader({});
    HTTP::Request request;
    ASSERT_EQ(reader.read_head(c.head, request).kind, Kind::Complete) << c.head;
    EXPECT_EQ(reader.keep_alive(), c.keep_alive) << c.head;
    EXPECT_EQ(reader.expects_continue(), c.expects_continue) << c.head;
  }
}

struct BodyCase {
  std::string name;
  std::string headers;  // header lines after the request line
  std::string body;     // bytes on the wire
  std::string expected;
  std::string failure;  // expected failure message prefix; empty: success
  int refusal = 0;      // the server's own answer for a failure: framing 400, content none
};

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, IsFramedAndDecoded) {
  const auto& c = GetParam();
  const std::string wire = "POST /p HTTP/1.1\r\n" + c.headers + "\r\n" + c.body;
  // Each case is fed whole, byte by byte and in 7-byte pieces. A failure is matched only on its
  // prefix, so the message may carry more detail after it.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const auto parsed = parse(wire, piece);
    ASSERT_EQ(parsed.head.kind, Kind::Complete) << c.name;
    EXPECT_TRUE(parsed.request.has_body()) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(parsed.failure, "") << c.name << " piece " << piece;
      EXPECT_EQ(parsed.body, c.expected) << c.name << " piece " << piece;
    } else {
      EXPECT_EQ(parsed.failure.substr(0, c.failure.size()), c.failure)
          << c.name << " piece " << piece;
      EXPECT_EQ(parsed.refusal, c.refusal) << c.name << " piece " << piece;
    }
  }
}

// Over 300 bytes long, so the plain and compressed forms span many chunks at sizes 10, 9 and 5.
const std::string kText = "The quick brown fox jumps over the lazy dog. " + std::string(300, 'z');

// Rows show that deflate accepts both raw and zlib-wrapped streams, and that two gzip members are
// decoded one after the other. An unknown coding such as br is left as received. Charset
// conversion yields UTF-8 and drops bytes that are invalid in the source charset. UTF-16 code
// units may be split across pieces. UTF-8 passes through unchecked. Decompression runs before the
// charset step. Corrupt or trailing compressed data fails with no refusal status.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestBody,
    ::testing::Values(
        BodyCase{"length", "Content-Length: 5\r\n", "hello", "hello", ""},
        BodyCase{"binary bytes kept", "Content-Length: 4\r\n", std::string("\0\xff\r\n", 4),
                 std::string("\0\xff\r\n", 4), ""},
        BodyCase{"chunked", "Transfer-Encoding: chunked\r\n", chunked(kText, 10), kText, ""},
        BodyCase{"chunk extensions and trailers", "Transfer-Encoding: chunked\r\n",
                 "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", "abcde", ""},
        BodyCase{"empty chunked body", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "", ""},
        // Forms the framing check must let through as the chunked grammar allows them.
        BodyCase{"last chunk with leading zeros", "Transfer-Encoding: chunked\r\n",
                 "5\r\nhello\r\n000\r\n\r\n", "hello", ""},
        BodyCase{"uppercase hex and leading zeros", "Transfer-Encoding: chunked\r\n",
                 "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
        BodyCase{"white space around extension", "Transfer-Encoding: chunked\r\n",
                 "3 ; a = b\t;c\r\nabc\r\n0\r\n\r\n", "abc", ""},
        BodyCase{"escaped quote in a quoted extension", "Transfer-Encoding: chunked\r\n",
                 "3;a=\"x\\\"y\"\r\nabc\r\n0\r\n\r\n", "abc", ""},
        BodyCase{"last chunk extension then trailers", "Transfer-Encoding: chunked\r\n",
                 "3\r\nabc\r\n0;last=1\r\nA: 1\r\nB: 2\r\n\r\n", "abc", ""},
        BodyCase{"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", "",
                 "Malformed request body", 400},
        BodyCase{"chunk size over 64 bits", "Transfer-Encoding: chunked\r\n",
                 "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", "", "Malformed request body", 400},
        BodyCase{"trailer line without a colon", "Transfer-Encoding: chunked\r\n",
                 "3\r\nabc\r\n0\r\nNo-Colon\r\n\r\n", "", "Malformed request body", 400},
        BodyCase{"chunk data not followed by CRLF", "Transfer-Encoding: chunked\r\n",
                 "3\r\nabcXY0\r\n\r\n", "", "Malformed request body", 400},
        BodyCase{"bare CR in a chunk line", "Transfer-Encoding: chunked\r\n",
                 "3;a\rb\r\nabc\r\n0\r\n\r\n", "", "Malformed request body", 400},
        BodyCase{"gzip",
                 "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip(kText).size()) +
                     "\r\n",
                 gzip(kText), kText, ""},
        BodyCase{"gzip chunked", "Content-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n",
                 chunked(gzip(kText), 9), kText, ""},
        BodyCase{"two gzip members", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                 chunked(gzip("first ") + gzip("second"), 100), "first second", ""},
        BodyCase{"raw deflate", "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
                 chunked(raw_deflate(kText), 5), kText, ""},
        BodyCase{"zlib-wrapped deflate",
                 "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
                 chunked(zlib_deflate(kText), 5), kText, ""},
        BodyCase{"corrupt gzip", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                 chunked("this is not gzip at all", 100), "", "Corrupt gzip body"},
        BodyCase{"truncated gzip", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                 chunked(gzip(kText).substr(0, 20), 100), "", "Corrupt gzip body"},
        BodyCase{"garbage after deflate",
                 "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
                 chunked(raw_deflate("abc") + "junk", 100), "", "Corrupt deflate body"},
        BodyCase{"unknown coding left alone", "Content-Encoding: br\r\nContent-Length: 3\r\n",
                 "abc", "abc", ""},
        BodyCase{"latin-1", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 4\r\n",
                 "caf\xe9", "caf\xc3\xa9", ""},
        BodyCase{"quoted charset in other case",
                 "Content-Type: text/plain;CharSet=\"latin1\"\r\nContent-Length: 1\r\n", "\xff",
                 "\xc3\xbf", ""},
        BodyCase{"invalid sequences skipped",
                 "Content-Type: text/plain; charset=us-ascii\r\nContent-Length: 5\r\n",
                 "a\xff\x62\x80\x63", "abc", ""},
        BodyCase{"utf-16 split anywhere",
                 "Content-Type: text/plain; charset=UTF-16LE\r\nContent-Length: 6\r\n",
                 std::string("h\0\xe9\0\xac\x20", 6), "h\xc3\xa9\xe2\x82\xac", ""},
        BodyCase{"utf-8 delivered as received",
                 "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 3\r\n", "a\xff\x62",
                 "a\xff\x62", ""},
        BodyCase{"gzip then charset",
                 "Content-Type: text/plain; charset=latin1\r\nContent-Encoding: gzip\r\n"
                 "Transfer-Encoding: chunked\r\n",
                 chunked(gzip("\xe9t\xe9"), 4), "\xc3\xa9t\xc3\xa9", ""},
        BodyCase{"unknown charset fails the read",
                 "Content-Type: text/plain; charset=no-such-charset\r\nContent-Length: 1\r\n", "a",
                 "", "Invalid encoding: no-such-charset"},
        BodyCase{"charset that would steer iconv",
                 "Content-Type: text/plain; charset=\"latin1//TRANSLIT\"\r\nContent-Length: 1\r\n",
                 "a", "", "Invalid encoding: latin1//TRANSLIT"}),
    [](const auto& test) {
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The size line and the trailer section are bounded whatever the pieces they arrive in; so
// are the bytes the reader leaves waiting while it needs more.
struct ChunkBoundCase {
  std::string name;
  std::string body;  // bytes after the head
  std::string expected;
  int refusal;  // 0: read as `expected`
};

class ChunkBounds : public ::testing::TestWithParam<ChunkBoundCase> {};

// Small bounds keep the cases short. ChunkBounds puts them into Limits in place of the defaults.
constexpr std::size_t kChunkLine = 16;
constexpr std::size_t kTrailers = 32;

// A chunk-size line of exactly `size` bytes: the size, then one extension filling the rest.
std::string size_line(char digit, std::size_t size) {
  // The bound counts the size line without its CRLF. size_line('5', 16) is "5;e=" plus 12 'x's,
  // which is 16 bytes, then CRLF.
  return std::string(1, digit) + ";e=" + std::string(size - 4, 'x') + "\r\n";
}
// A trailer section of exactly `size` bytes in field lines of at most 12 bytes each.
std::string trailers_of(std::size_t size) {
  std::string out;
  while (size - out.size() > 12) {
    out += "T: " + std::string(7, 't') + "\r\n";
  }
  // Filler lines are "T: ", 7 't's and CRLF, 12 bytes each. For 32 that gives two fillers and an
  // 8-byte "U:uuuu" line, and for 24 one filler and a 12-byte closing line. The bound counts CRLFs
  // but not the final empty line.
  return out + "U:" + std::string(size - out.size() - 4, 'u') + "\r\n";
}

TEST_P(ChunkBounds, HoldAtEveryPieceSize) {
  const auto& c = GetParam();
  HTTP::Limits limits;
  limits.chunk_line = kChunkLine;
  limits.trailers = kTrailers;
  const std::string wire = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
  // Pieces of 1, 5 and 64 bytes, plus all at once, check that a bound trips the same way whether a
  // line arrives complete or split.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    const auto parsed = parse(wire, piece, limits);
    ASSERT_EQ(parsed.head.kind, Kind::Complete) << c.name;
    EXPECT_EQ(parsed.refusal, c.refusal) << c.name << " piece " << piece;
    if (c.refusal == 0) {
      EXPECT_EQ(parsed.failure, "") << c.name << " piece " << piece;
      EXPECT_EQ(parsed.body, c.expected) << c.name << " piece " << piece;
    }
    // A CRLF, the size line, the trailer section and the final empty line, at most.
    EXPECT_LE(parsed.held, 2 + kChunkLine + kTrailers + 4) << c.name << " piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkBounds,
    ::testing::Values(
        ChunkBoundCase{"size line at the bound", size_line('5', 16) + "hello\r\n0\r\n\r\n", "hello",
                       0},
        ChunkBoundCase{"size line over the bound", size_line('5', 17) + "hello\r\n0\r\n\r\n", "",
                       400},
        ChunkBoundCase{"size line that never ends", "5;e=" + std::string(500, 'x'), "", 400},
        ChunkBoundCase{"leading zeros count", std::string(16, '0') + "5\r\nhello\r\n0\r\n\r\n", "",
                       400},
        ChunkBoundCase{"later size line at the bound",
                       "2\r\nab\r\n" + size_line('3', 16) + "cde\r\n0\r\n\r\n", "abcde", 0},
        ChunkBoundCase{"later size line over the bound",
                       "2\r\nab\r\n" + size_line('3', 17) + "cde\r\n0\r\n\r\n", "", 400},
        ChunkBoundCase{"last chunk line at the bound", "2\r\nab\r\n" + size_line('0', 16) + "\r\n",
                       "ab", 0},
        ChunkBoundCase{"last chunk line over the bound",
                       "2\r\nab\r\n" + size_line('0', 17) + "\r\n", "", 400},
        ChunkBoundCase{"trailers at the bound", "2\r\nab\r\n0\r\n" + trailers_of(32) + "\r\n", "ab",
                       0},
        ChunkBoundCase{"trailers over the bound", "2\r\nab\r\n0\r\n" + trailers_of(33) + "\r\n", "",
                       431},
        ChunkBoundCase{"one trailer that never ends", "0\r\nX: " + std::string(500, 'y'), "", 431},
        ChunkBoundCase{"trailer lines that never end",
                       "0\r\n" + trailers_of(24) + trailers_of(24) + trailers_of(24), "", 431},
        // A quoted extension value ends within its line, or the line is malformed.
        ChunkBoundCase{"quoted extension", "3;q=\"a;\\\"\"\r\nabc\r\n0;r=\"\"\r\n\r\n", "abc", 0},
        ChunkBoundCase{"quote left open", "3;q=\"abc\r\nabc\r\n" + std::string(500, 'y'), "", 400},
        ChunkBoundCase{"quote left open in the last chunk",
                       "0;q=\"abc\r\n\r\n" + std::string(500, 'y'), "", 400},
        ChunkBoundCase{"quote closed only in a trailer",
                       "0;q=\"abc\r\nT: \"\r\n\r\n" + std::string(500, 'y'), "", 400},
        ChunkBoundCase{"both at their bounds", size_line('0', 16) + trailers_of(32) + "\r\n", "",
                       0}),
    [](const auto& test) {
      std::string name;
      for (char c : test.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(RequestReader, DecodedBodyDropsEncodingHeaders) {
  // After decoding, Content-Encoding and Content-Length no longer match the body the handlers get,
  // so both are removed. Content-Type stays.
  const auto body = gzip("x");
  const auto parsed =
      parse("POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body);
  EXPECT_EQ(parsed.body, "x");
  EXPECT_FALSE(parsed.request.headers.contains("Content-Encoding"));
  EXPECT_FALSE(parsed.request.headers.contains("Content-Length"));
  EXPECT_TRUE(parsed.request.headers.contains("Content-Type"));
}

TEST(RequestReader, BodyOverTheBoundFails) {
  HTTP::Limits limits;
  limits.body = 64 * 1024;
  struct Case {
    std::string name;
    std::string wire;
  };
  // The limit is 65536 decoded bytes, and each case decodes to 65537. The compressed forms of the
  // zeros are small on the wire, and the 40000 Latin-1 bytes fit under the limit until conversion
  // doubles them to 80000. Every case must fail with 413, so the bound applies to the decoded
  // size. Exactly 65536 decoded bytes pass.
  const std::string zeros(limits.body + 1, '\0');
  const std::vector<Case> cases = {
      {"chunked raw",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(zeros, 4096)},
      {"gzip bomb",
       "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(gzip(zeros), 4096)},
      {"deflate bomb", "POST / HTTP/1.1\r\nContent-Encoding: deflate\r\nContent-Length: " +
                           std::to_string(raw_deflate(zeros).size()) + "\r\n\r\n" +
                           raw_deflate(zeros)},
      // Each Latin-1 byte becomes two UTF-8 bytes.
      {"charset growth",
       "POST / HTTP/1.1\r\nContent-Type: text/plain; charset=latin1\r\n"
       "Content-Length: 40000\r\n\r\n" +
           std::string(40000, '\xe9')},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.wire, 0, limits);
    ASSERT_EQ(parsed.head.kind, Kind::Complete) << c.name;
    EXPECT_EQ(parsed.failure, "Request body too large") << c.name;
    EXPECT_EQ(parsed.refusal, 413) << c.name;
  }
  // Exactly at the bound is fine.
  const std::string full(limits.body, 'a');
  EXPECT_EQ(
      parse("POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(gzip(full), 4096),
            0, limits)
          .body.size(),
      limits.body);
}

TEST(RequestReader, PipelinedBytesAreLeftForTheNextRequest) {
  const std::string first = "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
  std::string buffer = first + second;
  RequestReader reader({});
  HTTP::Request request;
  const auto head = reader.read_head(buffer, request);
  ASSERT_EQ(head.kind, Kind::Complete);
  buffer.erase(0, head.consumed);
  // skip_body returns the number of body bytes it consumed, here the declared 3, without keeping
  // them. What is left in the buffer must be exactly the second request.
  buffer.erase(0, reader.skip_body(buffer));
  EXPECT_TRUE(reader.body_done());
  EXPECT_EQ(buffer, second);
}

}  // namespace
