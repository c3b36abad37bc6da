/*
 * Checks send_file, which answers a request with one file's contents. It sets fixed headers and a
 * Content-Type by extension, serves one byte range from the Range header, and compresses as gzip
 * or raw DEFLATE when allowed and accepted. For a HEAD of a compressible file it sends only the
 * head and reads nothing from the file. Exchange runs a handler against an in-memory wire that
 * records each write, and answer() gives back status, headers and body. Failures found before
 * sending leave the wire empty and take off send_file's own headers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_exchange.hpp"
#include "weir/helpers/file_download.hpp"
#include "weir/support/mime_types.hpp"

namespace {

using files_testing::Exchange;
using files_testing::patterned;
using files_testing::TempDir;
using files_testing::text_of;
using files_testing::write_file;
using Weir::Extensions::Context::send_file;

// `window_bits` 31 reads one gzip member, -15 raw DEFLATE data. Fails the test on trailing
// bytes after the stream's end, so two members or garbage after one show.
std::string inflate_all(const std::string& data, int window_bits) {
  // Zero-initialised, so the allocator fields are null and zlib uses its default allocator.
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, window_bits), Z_OK);
  // zlib's input pointer is not const, but inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // Each round inflates into a 16 KiB buffer; the loop ends on the first code other than Z_OK.
  while (rc == Z_OK) {
    char piece[16384];
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Keeps only what inflate wrote: the buffer size minus the space left.
    out.append(piece, sizeof piece - stream.avail_out);
  }
  // A stream cut short ends the loop with Z_BUF_ERROR instead.
  EXPECT_EQ(rc, Z_STREAM_END) << "compressed body does not end as one stream";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the compressed stream";
  inflateEnd(&stream);
  return out;
}

class SendFile : public ::testing::Test {
 protected:
  // send_file picks Content-Type from this table, so the table is loaded before each test.
  void SetUp() override { Weir::Support::MimeTypes::initialize(); }

  // A request for the file at `path` with the given request headers.
  static void send(Exchange& exchange, const std::string& path, bool gzip_enabled = false) {
    // The path and flag are copied into the lambda, which hands send_file's awaitable to the
    // exchange.
    exchange.run([path, gzip_enabled](HTTP::Context& context) {
      return send_file(context, path, gzip_enabled);
    });
  }

  TempDir dir;
};

TEST_F(SendFile, PlainCopyWithFixedHeaders) {
  const auto contents = patterned(5000);
  write_file(dir / "report.pdf", contents);
  Exchange exchange("GET");
  send(exchange, dir / "report.pdf");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, contents);
  // The length is exactly the file size.
  EXPECT_EQ(answer.headers.get("Content-Length"), "5000");
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(answer.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(answer.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.headers.get("Cache-Control"), "private, max-age=3600");
  // A plain copy, with no Range and no compression, carries neither header.
  EXPECT_FALSE(answer.headers.contains("Content-Encoding"));
  EXPECT_FALSE(answer.headers.contains("Content-Range"));
}

TEST_F(SendFile, ReplacesEarlierValuesOfItsHeaders) {
  write_file(dir / "a.txt", "abc");
  Exchange exchange("GET");
  // Set before the call; send_file must replace these, not add second values.
  exchange.context.response.headers().add("Cache-Control", "no-store");
  exchange.context.response.headers().add("content-type", "text/html");
  send(exchange, dir / "a.txt");
  auto answer = exchange.answer();
  EXPECT_EQ(answer.headers.get("Cache-Control"), "private, max-age=3600");
  // The earlier lower-case content-type was replaced too, so header names match without case.
  EXPECT_EQ(answer.headers.get("Content-Type"), "text/plain");
}

TEST_F(SendFile, LargeFileGoesOutInPiecesOfAtMostTheCopyBuffer) {
  const auto contents = patterned(100000);
  write_file(dir / "big.bin", contents);
  Exchange exchange("GET");
  send(exchange, dir / "big.bin");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.headers.get("Content-Length"), "100000");
  // A copy is sent with its length, not chunked.
  EXPECT_FALSE(answer.chunked);
  EXPECT_EQ(answer.body, contents);
  // The head goes out with the first piece; every write carries at most one piece.
  ASSERT_GE(exchange.wire.writes().size(), 4u);
  // Write 0 is skipped because it holds the head along with the first piece.
  for (std::size_t i = 1; i < exchange.wire.writes().size(); ++i) {
    EXPECT_LE(exchange.wire.writes()[i], 32768u) << "write " << i;
  }
}

struct ContentTypeCase {
  const char* name;
  const char* type;
};

class SendFileContentType : public SendFile,
                            public ::testing::WithParamInterface<ContentTypeCase> {};

TEST_P(SendFileContentType, ByExtension) {
  const auto& [name, type] = GetParam();
  write_file(dir / name, "x");
  Exchange exchange("GET");
  send(exchange, dir / name);
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  EXPECT_EQ(exchange.answer().headers.get("Content-Type"), type) << name;
}

// Extensions match case-sensitively and only those in the table count. PAGE.HTML and page.htm fall
// back to application/octet-stream, while archive.tar.gz takes its last extension. A name with no
// extension, or only a leading dot, also gets the fallback.
INSTANTIATE_TEST_SUITE_P(Table, SendFileContentType,
                         ::testing::Values(ContentTypeCase{"page.html", "text/html"},
                                           ContentTypeCase{"PAGE.HTML", "application/octet-stream"},
                                           ContentTypeCase{"page.htm", "application/octet-stream"},
                                           ContentTypeCase{"archive.tar.gz", "application/x-gzip"},
                                           ContentTypeCase{"README", "application/octet-stream"},
                                           ContentTypeCase{".profile", "application/octet-stream"},
                                           ContentTypeCase{"data.unknownext",
                                                           "application/octet-stream"}));

TEST_F(SendFile, RelativePathIsExpandedAgainstTheWorkingDirectory) {
  write_file(dir / "sub/style.css", "body{}");
  const auto previous = std::filesystem::current_path();
  // The path below is relative, so it resolves against this directory.
  std::filesystem::current_path(dir.path());
  Exchange exchange("GET");
  // No directory named other exists, so the .. must be taken out of the text before the system
  // looks the path up; the doubled slash is harmless.
  send(exchange, "./other/../sub//style.css");
  // Restored before any ASSERT can leave the test, so later tests keep the original working
  // directory.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.headers.get("Content-Type"), "text/css");
  EXPECT_EQ(answer.body, "body{}");
}

// Ranges over a 5,000-byte file.
struct RangeCase {
  const char* range;
  int status;
  std::size_t first;  // of the bytes sent
  std::size_t count;
};

class SendFileRange : public SendFile, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SendFileRange, Answers) {
  const auto& [range, status, first, count] = GetParam();
  const auto contents = patterned(5000);
  write_file(dir / "data.bin", contents);
  Exchange exchange("GET");
  exchange.context.request.headers.add_unchecked("Range", range);
  send(exchange, dir / "data.bin");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.status, status) << range;
  EXPECT_EQ(answer.headers.get("Content-Length"), std::to_string(count)) << range;
  EXPECT_EQ(answer.body, contents.substr(first, count)) << range;
  // Only a 206 names its bytes; the first row gives bytes 100-199/5000.
  if (status == 206) {
    EXPECT_EQ(answer.headers.get_opt("Content-Range"),
              "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) + "/5000")
        << range;
  } else {
    EXPECT_FALSE(answer.headers.contains("Content-Range")) << range;
  }
  EXPECT_EQ(answer.headers.get("Accept-Ranges"), "bytes");
}

// The first bytes=start-end anywhere in the text counts, matched case-sensitively. With no match
// the answer is still a 206 for the whole file, 0-4999. An end of 0 or too large for 32 bits
// becomes the last byte, and a start too large for 32 bits becomes 0. A start not below the end,
// or an end not below the size, gives a plain 200 for the whole file.
INSTANTIATE_TEST_SUITE_P(
    Table, SendFileRange,
    ::testing::Values(RangeCase{"bytes=100-199", 206, 100, 100},
                      RangeCase{"bytes=4000-", 206, 4000, 1000},
                      RangeCase{"bytes=1500-1599", 206, 1500, 100},
                      RangeCase{"bytes=0-0", 206, 0, 5000},  // an end of 0 is an open end
                      RangeCase{"bytes=5-5", 200, 0, 5000},  // start must be below the end
                      RangeCase{"bytes=200-100", 200, 0, 5000},
                      RangeCase{"bytes=0-5000", 200, 0, 5000},  // end must be below the size
                      RangeCase{"bytes=0-99999", 200, 0, 5000},
                      RangeCase{"bytes=-500", 206, 0, 5000},  // no match: 0 to size minus one
                      RangeCase{"Bytes=0-10", 206, 0, 5000}, RangeCase{"items=0-5", 206, 0, 5000},
                      RangeCase{"bytes=0-10,20-30", 206, 0, 11},  // only the first range
                      RangeCase{"x; bytes=10-20", 206, 10, 11},   // the match may be anywhere
                      RangeCase{"bytes=000100-0199", 206, 100, 100},
                      RangeCase{"bytes=2147483648-100", 206, 0,
                                101},  // start too large for 32 bits: 0
                      RangeCase{"bytes=10-99999999999", 206, 10, 4990},  // end too large: open end
                      // Unicode digits match the pattern's digit class but read as no number: the
                      // first match here is the Arabic-Indic one, so start is 0 and its end is 9.
                      RangeCase{"bytes=\xd9\xa3-9 bytes=10-20", 206, 0, 10},
                      // A byte that is not UTF-8 does not stop the search.
                      RangeCase{"\xff bytes=10-20", 206, 10, 11}));

TEST_F(SendFile, SeveralRangeHeadersAreJoinedAndTheFirstMatchCounts) {
  write_file(dir / "data.bin", patterned(5000));
  Exchange exchange("GET");
  // Two Range lines are read as one text in order, so the first match is bytes=0-10.
  exchange.context.request.headers.add_unchecked("Range", "bytes=0-10");
  exchange.context.request.headers.add_unchecked("Range", "bytes=20-30");
  send(exchange, dir / "data.bin");
  EXPECT_EQ(exchange.answer().headers.get_opt("Content-Range"), "bytes 0-10/5000");
}

TEST_F(SendFile, TinyFilesAreNeverARange) {
  // With at most one byte there is no start below an end inside the file, so even the unmatched
  // value gives a plain 200.
  for (std::size_t size : {0u, 1u}) {
    write_file(dir / "tiny.bin", patterned(size));
    Exchange exchange("GET");
    exchange.context.request.headers.add_unchecked("Range", "bytes=-500");
    send(exchange, dir / "tiny.bin");
    ASSERT_FALSE(exchange.failure) << exchange.failure_message();
    auto answer = exchange.answer();
    EXPECT_EQ(answer.status, 200) << size;
    EXPECT_EQ(answer.body, patterned(size)) << size;
  }
}

TEST_F(SendFile, HeadWithRangeIsAPlainAnswerWithoutBodyBytes) {
  write_file(dir / "data.bin", patterned(5000));
  Exchange exchange("HEAD", "/", true);
  exchange.context.request.headers.add_unchecked("Range", "bytes=100-199");
  send(exchange, dir / "data.bin");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();  // fails on any body byte
  EXPECT_EQ(answer.status, 200);
  // The length is the whole file's, as for a GET without a range.
  EXPECT_EQ(answer.headers.get("Content-Length"), "5000");
  EXPECT_FALSE(answer.headers.contains("Content-Range"));
}

// Counts the reads of one file, through inotify: a reading of the file that nothing else shows.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path) {
    // Non-blocking, so a read with no queued events returns at once, which ends the loop in
    // reads().
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // IN_ACCESS is raised each time the file's contents are read.
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_ACCESS), 0);
  }
  ~ReadWatch() { ::close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // The reads since the last call.
  int reads() {
    int count = 0;
    // Aligned so the bytes can be read as inotify_event records.
    alignas(inotify_event) char events[4096];
    for (;;) {
      const auto got = ::read(fd_, events, sizeof events);
      // With the descriptor non-blocking, an empty queue gives -1 here instead of waiting.
      if (got <= 0) {
        return count;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        count += (event->mask & IN_ACCESS) != 0 ? 1 : 0;
        // Each record is the fixed header plus len bytes of name, so both are skipped to reach the
        // next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

// Everything up to and including the blank line that ends the head.
std::string head_of(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }

// A compressed answer's head goes out first, chunked and without a length, so the head of a
// HEAD is the GET's whatever the compressed size; a HEAD neither reads nor compresses the file.
TEST_F(SendFile, HeadOfACompressibleFileIsTheGetsHeadWithoutReadingTheFile) {
  write_file(dir / "page.html", text_of(5000));
  for (const char* encoding : {"gzip", "deflate"}) {
    // A new watch per encoding, so the earlier round's reads are not counted.
    ReadWatch watch(dir / "page.html");
    Exchange head("HEAD", "/", true);
    head.context.request.headers.add_unchecked("Accept-Encoding", encoding);
    // HEAD with compression both enabled and accepted.
    send(head, dir / "page.html", true);
    ASSERT_FALSE(head.failure) << head.failure_message();
    head.answer();  // fails on any body byte
    // The HEAD read nothing from the file.
    EXPECT_EQ(watch.reads(), 0) << encoding;

    Exchange get("GET");
    get.context.request.headers.add_unchecked("Accept-Encoding", encoding);
    send(get, dir / "page.html", true);
    // The GET does read it.
    EXPECT_GT(watch.reads(), 0) << encoding;
    // The HEAD's whole output equals the GET's head, so both carry the same status and headers.
    EXPECT_EQ(head.wire.bytes(), head_of(get.wire.bytes())) << encoding;
    const auto answer = get.answer();
    EXPECT_EQ(answer.headers.get_opt("Content-Encoding"), encoding);
    EXPECT_TRUE(answer.chunked) << encoding;
    EXPECT_FALSE(answer.headers.contains("Content-Length")) << encoding;
  }
}

// Bytes that hardly compress, so a compressed body is about as long as the file.
std::string noise(std::size_t size) {
  // Each step updates a 32-bit state, wrapping on overflow, and keeps its top byte; the fixed seed
  // gives the same bytes on every run.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct FairnessCase {
  const char* name;
  const char* accept;  // nullptr: a plain copy
};

void PrintTo(const FairnessCase& c, std::ostream* os) { *os << c.name; }

class SendFileFairness : public SendFile, public ::testing::WithParamInterface<FairnessCase> {};

// A client that reads as fast as the file is sent never makes a write wait, so only send_file's
// own turns let other tasks run: another task gets the loop at least every few hundred KiB.
TEST_P(SendFileFairness, OtherTasksRunWhileALargeFileIsSent) {
  const char* const name = GetParam().name;
  const char* const accept = GetParam().accept;
  // 2 MiB, several times the 384 KiB bound checked below.
  const auto contents = noise(2 * 1024 * 1024);
  write_file(dir / name, contents);
  Exchange exchange("GET");
  if (accept != nullptr) {
    exchange.context.request.headers.add_unchecked("Accept-Encoding", accept);
  }
  std::vector<std::size_t> seen;  // bytes on the wire each time the other task ran
  bool sending = true;
  testing_support::run_co([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The other task samples the wire's length, then posts itself back onto the queue, so it runs
    // again whenever send_file yields.
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          while (sending) {
            seen.push_back(exchange.wire.bytes().size());
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    // Called directly rather than through send, so the response is finished by hand below.
    co_await send_file(exchange.context, dir / name, true);
    sending = false;
    // The other task's turn is queued before this one: it sees the end and stops.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_await exchange.context.response.finish();
  });
  const auto total = exchange.wire.bytes().size();
  // At least four samples, so the other task ran several times during the send.
  ASSERT_GE(seen.size(), 4u) << name;
  // The final length closes the last gap, from the last sample to the end of the answer.
  seen.push_back(total);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // No stretch between two turns put more than 384 KiB on the wire.
    EXPECT_LE(seen[i] - seen[i - 1], 384u * 1024) << name << ": turn " << i;
  }
  const auto answer = exchange.answer();
  // A compressed body is read as one gzip member.
  EXPECT_EQ(accept == nullptr ? answer.body : inflate_all(answer.body, 31), contents) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, SendFileFairness,
                         ::testing::Values(FairnessCase{"plain.bin", nullptr},
                                           FairnessCase{"noise.txt", "gzip"}),
                         [](const auto& test) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // names, with their dots, are not used.
                           return std::string(test.param.accept ? "compressed" : "copied");
                         });

struct EncodingCase {
  const char* name;
  std::size_t size;
  const char* accept;  // nullptr: no Accept-Encoding
  bool gzip_enabled;
  const char* encoding;  // nullptr: sent as is
};

class SendFileEncoding : public SendFile, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SendFileEncoding, Chooses) {
  const auto& [name, size, accept, gzip_enabled, encoding] = GetParam();
  const auto contents = text_of(size);
  write_file(dir / name, contents);
  Exchange exchange("GET");
  if (accept != nullptr) {
    exchange.context.request.headers.add_unchecked("Accept-Encoding", accept);
  }
  send(exchange, dir / name, gzip_enabled);
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.status, 200);
  if (encoding == nullptr) {
    EXPECT_FALSE(answer.headers.contains("Content-Encoding")) << name;
    EXPECT_EQ(answer.headers.get("Content-Length"), std::to_string(size));
    EXPECT_EQ(answer.body, contents);
    return;
  }
  EXPECT_EQ(answer.headers.get_opt("Content-Encoding"), encoding) << name;
  // No length of its own: the one on the wire is the server's, of the compressed body.
  EXPECT_FALSE(exchange.context.response.headers().contains("Content-Length"));
  // gzip answers are read as one gzip member (31), deflate answers as raw DEFLATE with no zlib
  // wrapper (-15).
  EXPECT_EQ(inflate_all(answer.body, std::string_view(encoding) == "gzip" ? 31 : -15), contents);
}

// Only files over 860 bytes are compressed, and only when gzip_enabled is set and Accept-Encoding
// is present. gzip wins when both encodings are listed, and gzip;q=0 still gives gzip. GZIP and
// x-gzip count as gzip; br and gzipped count as nothing. Extensions match case-sensitively:
// PAGE.HTML goes as is, page.htm and font.ttf are compressed, and photo.png is not.
INSTANTIATE_TEST_SUITE_P(
    Table, SendFileEncoding,
    ::testing::Values(EncodingCase{"page.html", 861, "gzip, deflate", true, "gzip"},
                      EncodingCase{"page.html", 860, "gzip, deflate", true, nullptr},
                      EncodingCase{"page.html", 861, "gzip, deflate", false, nullptr},
                      EncodingCase{"page.html", 861, nullptr, true, nullptr},
                      EncodingCase{"page.html", 5000, "deflate", true, "deflate"},
                      EncodingCase{"page.html", 5000, "gzip;q=0", true, "gzip"},
                      EncodingCase{"page.html", 5000, "GZIP", true, "gzip"},
                      EncodingCase{"page.html", 5000, "x-gzip", true, "gzip"},
                      EncodingCase{"page.html", 5000, "br, gzipped", true, nullptr},
                      EncodingCase{"PAGE.HTML", 5000, "gzip", true, nullptr},
                      EncodingCase{"page.htm", 5000, "gzip", true, "gzip"},
                      EncodingCase{"font.ttf", 5000, "deflate", true, "deflate"},
                      EncodingCase{"photo.png", 5000, "gzip", true, nullptr}));

TEST_F(SendFile, GzipHeaderCarriesTheTimeOfSendingAndOs255) {
  write_file(dir / "page.html", text_of(2000));
  Exchange exchange("GET");
  exchange.context.request.headers.add_unchecked("Accept-Encoding", "gzip");
  // Whole seconds since the epoch, the unit of the gzip header's time.
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The header's time must lie between these two readings, so it is the time of sending rather
  // than the file's own.
  const auto before = seconds();
  send(exchange, dir / "page.html", true);
  const auto after = seconds();
  auto body = exchange.answer().body;
  ASSERT_GE(body.size(), 18u);
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  // Bytes 0 and 1 are the fixed gzip magic.
  EXPECT_EQ(byte(0), 0x1f);
  EXPECT_EQ(byte(1), 0x8b);
  EXPECT_EQ(byte(2), 8);  // DEFLATE
  EXPECT_EQ(byte(3), 0);  // no name, comment, extra field or header check
  // byte(7) is widened first: shifted by 24 as an int, a value of 128 or more would overflow.
  const std::int64_t mtime =
      byte(4) | byte(5) << 8 | byte(6) << 16 | static_cast<std::int64_t>(byte(7)) << 24;
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  // Byte 9 is the operating system field; byte 8 is not checked.
  EXPECT_EQ(byte(9), 255);
}

TEST_F(SendFile, RangeWinsOverCompression) {
  write_file(dir / "page.html", text_of(5000));
  Exchange exchange("GET");
  exchange.context.request.headers.add_unchecked("Range", "bytes=100-199");
  exchange.context.request.headers.add_unchecked("Accept-Encoding", "gzip");
  send(exchange, dir / "page.html", true);
  auto answer = exchange.answer();
  // The range is served from the uncompressed file.
  EXPECT_EQ(answer.status, 206);
  EXPECT_FALSE(answer.headers.contains("Content-Encoding"));
  EXPECT_EQ(answer.body, text_of(5000).substr(100, 100));
}

TEST_F(SendFile, LargeCompressedFileIsStreamed) {
  // Noise hardly compresses, so the output spans several flushes.
  auto contents = text_of(50000) + noise(200000);
  // 250,000 bytes: 50,000 of text followed by 200,000 of noise.
  write_file(dir / "big.txt", contents);
  Exchange exchange("GET");
  exchange.context.request.headers.add_unchecked("Accept-Encoding", "gzip");
  send(exchange, dir / "big.txt", true);
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_TRUE(answer.chunked);
  // The answer went out over more than two writes.
  EXPECT_GT(exchange.wire.writes().size(), 2u);
  EXPECT_EQ(inflate_all(answer.body, 31), contents);
}

// The headers send_file sets, none of which may label an error answer.
void expect_own_headers_removed(const HTTP::Response& response) {
  for (auto name : {"Content-Type", "Accept-Ranges", "X-Content-Type-Options", "Cache-Control",
                    "Content-Length", "Content-Range", "Content-Encoding"}) {
    EXPECT_FALSE(response.headers().contains(name)) << name;
  }
}

TEST_F(SendFile, MissingFileFailsBeforeAnythingIsSent) {
  Exchange exchange("GET");
  // Set by earlier code, and it must survive the failure.
  exchange.context.response.headers().add("X-Earlier", "kept");
  send(exchange, dir / "missing.html");
  ASSERT_TRUE(exchange.failure);
  // The message names the step that failed, getting the file's info.
  EXPECT_TRUE(exchange.failure_message().starts_with("Unable to get file info"))
      << exchange.failure_message();
  EXPECT_THROW(std::rethrow_exception(exchange.failure), Weir::Helpers::FileError);
  EXPECT_FALSE(exchange.context.response.headers_sent());
  EXPECT_EQ(exchange.wire.bytes(), "");
  expect_own_headers_removed(exchange.context.response);
  // Only send_file's own headers go; the earlier one stays.
  EXPECT_TRUE(exchange.context.response.headers().contains("X-Earlier"));
}

// The system would open the text before the NUL, another file than the one named.
TEST_F(SendFile, PathWithANulFailsWithTheFileError) {
  write_file(dir / "a.txt", "the file before the NUL");
  Exchange exchange("GET");
  // The path text holds a NUL between a.txt and .html.
  send(exchange, dir / "a.txt" + std::string(1, '\0') + ".html");
  ASSERT_TRUE(exchange.failure);
  EXPECT_THROW(std::rethrow_exception(exchange.failure), Weir::Helpers::FileError);
  // The message shows the NUL as \0, followed by the system's error text.
  EXPECT_EQ(exchange.failure_message(),
            "Unable to get file info: '" + dir / "a.txt" + "\\0.html': Invalid argument");
  EXPECT_EQ(exchange.wire.bytes(), "");
  expect_own_headers_removed(exchange.context.response);
}

TEST_F(SendFile, FilesThatAreNotRegularAreRefused) {
  // A directory whose name carries an extension from the type table.
  std::filesystem::create_directories(dir / "folder.html");
  // A FIFO with a .txt name.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  for (auto name : {"folder.html", "pipe.txt"}) {
    Exchange exchange("GET");
    send(exchange, dir / name);  // a FIFO must not block the thread at open
    ASSERT_TRUE(exchange.failure) << name;
    EXPECT_THROW(std::rethrow_exception(exchange.failure), Weir::Helpers::FileError) << name;
    expect_own_headers_removed(exchange.context.response);
  }
}

// A sparse file of `size` bytes: nothing is written, so it costs no disk space.
void make_sparse(const std::string& path, std::int64_t size) {
  // Created empty, then extended with ftruncate, which writes no data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST_F(SendFile, RangeLongerThan32BitsFailsWithOverflowBeforeAnything) {
  // 2^31 = 2147483648, one past the largest 32-bit signed value.
  const std::int64_t two_gib = std::int64_t{1} << 31;
  make_sparse(dir / "huge.bin", two_gib + 10);
  // An end taken from the size, and the largest end a header can give.
  for (auto range : {"bytes=10-", "bytes=0-2147483647"}) {
    // bytes=10- takes its end from the size, 2147483657, while bytes=0-2147483647 ends inside the
    // file but spans 2147483648 bytes; both go past 2147483647.
    Exchange exchange("GET");
    exchange.context.request.headers.add_unchecked("Range", range);
    send(exchange, dir / "huge.bin");
    ASSERT_TRUE(exchange.failure) << range;
    EXPECT_THROW(std::rethrow_exception(exchange.failure), std::overflow_error) << range;
    // The failure comes before the status changes or anything is written.
    EXPECT_EQ(exchange.context.response.status(), 200) << range;
    EXPECT_FALSE(exchange.context.response.headers_sent()) << range;
    EXPECT_EQ(exchange.wire.bytes(), "") << range;
    expect_own_headers_removed(exchange.context.response);
  }
}

TEST_F(SendFile, RangeNearTheEndOfAHugeFileIsServed) {
  make_sparse(dir / "huge.bin", (std::int64_t{1} << 31) + 10);
  Exchange exchange("GET");
  // Both ends are below 2^31 - 1, so the range is served.
  exchange.context.request.headers.add_unchecked("Range", "bytes=2147483000-2147483646");
  send(exchange, dir / "huge.bin");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  auto answer = exchange.answer();
  EXPECT_EQ(answer.status, 206);
  // The total is 2^31 + 10.
  EXPECT_EQ(answer.headers.get("Content-Range"), "bytes 2147483000-2147483646/2147483658");
  // 2147483646 - 2147483000 + 1 = 647 bytes, all zeros from the sparse file.
  EXPECT_EQ(answer.body, std::string(647, '\0'));
}

TEST_F(SendFile, HugeFileWithoutRangeAnnouncesItsFullSize) {
  // 2^32 + 1 bytes, more than 32 bits can hold.
  make_sparse(dir / "huge.bin", (std::int64_t{1} << 32) + 1);
  Exchange exchange("HEAD", "/", true);
  send(exchange, dir / "huge.bin");
  ASSERT_FALSE(exchange.failure) << exchange.failure_message();
  // The full size is announced without being cut to 32 bits.
  EXPECT_EQ(exchange.answer().headers.get("Content-Length"), "4294967297");
}

TEST_F(SendFile, FileThatShrinksWhileSentIsNeverCompletedShort) {
  const auto path = dir / "shrinking.bin";
  write_file(path, patterned(100000));
  Exchange exchange("GET");
  // Once the head and the first piece are out, the file loses most of its bytes.
  exchange.wire.on_write = [&] { std::filesystem::resize_file(path, 40000); };
  // The on_write callback above shrinks the file to 40,000 bytes once writing has begun.
  send(exchange, path);
  ASSERT_TRUE(exchange.failure);
  // send_file stops with FileTruncated instead of ending the body early.
  EXPECT_THROW(std::rethrow_exception(exchange.failure), Weir::Helpers::FileTruncated);
  // The head, with its full length, went out before the shrink was seen.
  EXPECT_TRUE(exchange.context.response.headers_sent());
  // What went out is the file's first bytes under the announced length, and no more.
  const auto& wire = exchange.wire.bytes();
  auto head_end = wire.find("\r\n\r\n") + 4;
  EXPECT_NE(wire.find("Content-Length: 100000\r\n"), std::string::npos);
  // The body is the file's opening bytes, as many as reached the wire.
  EXPECT_EQ(wire.substr(head_end), patterned(100000).substr(0, wire.size() - head_end));
  // Fewer bytes than the 100000 announced.
  EXPECT_LT(wire.size() - head_end, 100000u);
}

}  // namespace
