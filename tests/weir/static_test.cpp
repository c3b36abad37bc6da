/*
 * Tests the Static handler, which serves files below a public directory. The tests cover method
 * filtering, NUL rejection, path normalisation with redirects, confinement to the public
 * directory, index files and listings, weak ETags with 304, HEAD with Range, cleanup after a
 * failed send, and the handler's helper functions. The fixture builds a file tree in a temporary
 * directory in SetUp. Each request runs through its own Exchange, and the test inspects the
 * Answer. An optional Next handler answers 299, so a passed-on request can be told apart from one
 * that Static answered. The second namespace checks expand_path, percent_decode and
 * percent_encode_path directly as string transforms.
 */
#include "weir/handlers/static.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "http_exchange.hpp"
#include "weir/helpers/file_download.hpp"
#include "weir/helpers/paths.hpp"
#include "weir/support/mime_types.hpp"

namespace {

using files_testing::Answer;
using files_testing::Exchange;
using files_testing::TempDir;
using files_testing::text_of;
using files_testing::write_file;

// Content of the one file outside the public directory. Any body holding this text shows that a
// read escaped, except in the symbolic-link test, which expects it.
constexpr const char* SENTINEL = "SENTINEL-OUTSIDE-THE-PUBLIC-DIRECTORY";

// Answers whatever reaches it, so a test sees that the request was passed on.
class Next : public HTTP::Handler {
 public:
  // Status 299 and this body mark a request that Static handed on rather than answered itself.
  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    context.response.set_status(299);
    context.response.write("next handler");
    co_return;
  }
};

// Both the access and modification times are set to whole seconds with zero nanoseconds, so the
// mtime-based ETag is predictable. An ASSERT in a void helper returns only from the helper, not
// from the calling test.
void set_mtime(const std::string& path, std::time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// root/
//   secret.txt                 outside the public directory
//   public/
//     b.txt, "a b.txt", "é.txt", page.html (compressible), link.txt -> ../secret.txt
//     docs/index.html
//     empty/                   hostile names, no index
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Weir::Support::MimeTypes::initialize();
    write_file(root / "secret.txt", SENTINEL);
    write_file(root / "public/secret.txt/.keep", "");  // a directory named like the sentinel
    write_file(public_path("b.txt"), "bee");
    write_file(public_path("a b.txt"), "spaced");
    // The UTF-8 bytes of the accented name, requested below as /%C3%A9.txt.
    write_file(public_path("\xc3\xa9.txt"), "accented");
    // 5000 bytes is large enough to be sent compressed, unlike the 13-byte index page.
    write_file(public_path("page.html"), text_of(5000));
    write_file(public_path("docs/index.html"), "<h1>docs</h1>");
    // empty/ has no index, so a listing of it shows these names. That exercises HTML escaping of
    // the link text and percent-encoding of each href.
    for (const auto& name : hostile_names()) {
      write_file(public_path("empty/" + name), "x");
    }
    // The link points outside public/ but is served, so confinement applies to the request path
    // and not to link targets.
    std::filesystem::create_symlink(root / "secret.txt", public_path("link.txt"));
  }

  static std::vector<std::string> hostile_names() {
    return {"<script>alert(1)<\\script>.txt", "q\"uo'te&amp.txt", "%41 100%.txt", "x?y#z.txt",
            "javascript:alert(1)"};
  }

  std::string public_path(const std::string& name) const { return root / ("public/" + name); }

  // One request through a Static handler whose next handler is `Next` (or none).
  std::unique_ptr<Exchange> request(std::string method, std::string path,
                                    Weir::Handlers::Static& files,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Exchange is told whether the request is HEAD. The HEAD test relies on answer() then failing
    // on any body byte.
    const bool head = method == "HEAD";
    auto exchange = std::make_unique<Exchange>(std::move(method), std::move(path), head);
    for (const auto& [name, value] : headers) {
      exchange->context.request.headers.add_unchecked(name, value);
    }
    // `files` is captured by reference, so it must outlive run(), which drives the handler's
    // call() to completion.
    exchange->run([&files](HTTP::Context& context) { return files.call(context); });
    return exchange;
  }

  // Whether a miss becomes 299 or 404 depends on whether link_next() ran first.
  std::unique_ptr<Exchange> get(std::string path) { return request("GET", path, handler); }

  TempDir root;
  Next next;
  // With the first flag true, other methods go to the next handler. With the second flag true, a
  // directory without an index is listed. This fixture handler lists and refuses other methods.
  Weir::Handlers::Static handler{root / "public", false, true};
  // Must be called before a request whose expected answer is 299. Without a next handler, a miss
  // is answered 404.
  void link_next() { handler.set_next(&next); }
};

TEST_F(StaticFiles, OtherMethodsAre405OrPassedOn) {
  // Lowercase "get" is refused, so the method match is case-sensitive.
  for (auto method : {"POST", "get", "PUT", "DELETE"}) {
    auto refused = request(method, "/b.txt", handler);
    auto answer = refused->answer();
    EXPECT_EQ(answer.status, 405) << method;
    EXPECT_EQ(answer.headers.get_opt("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(answer.body, "") << method;
  }
  // Same directory, but with the first flag true, so POST reaches Next instead of getting 405.
  Weir::Handlers::Static passing(root / "public", true, true);
  passing.set_next(&next);
  auto passed = request("POST", "/b.txt", passing);
  EXPECT_EQ(passed->answer().status, 299);
  EXPECT_EQ(passed->answer().body, "next handler");
}

// "/%00/../b.txt" would normalise to "/b.txt", yet it still gets a bare 400. The NUL check
// therefore comes before any normalisation or redirect.
TEST_F(StaticFiles, NulInThePathIs400WithNothingElse) {
  for (auto path : {"/b.txt%00", "/%00/../b.txt", "/docs/%00"}) {
    auto exchange = get(path);
    auto answer = exchange->answer();
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.body, "") << path;
    EXPECT_FALSE(answer.headers.contains("Location")) << path;
  }
}

// A null location means the answer must carry no Location header. A null body means the body is
// not checked.
struct RouteCase {
  const char* path;
  int status;
  const char* location;  // for 302
  const char* body;      // for 200
};

class StaticRoutes : public StaticFiles, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StaticRoutes, Answer) {
  const auto& [path, status, location, body] = GetParam();
  // Linked so that misses show up as 299 rather than 404.
  link_next();
  auto exchange = get(path);
  // Checked first, so a handler exception is reported with its message instead of as wrong fields.
  ASSERT_FALSE(exchange->failure) << exchange->failure_message();
  auto answer = exchange->answer();
  EXPECT_EQ(answer.status, status) << path;
  if (location != nullptr) {
    EXPECT_EQ(answer.headers.get_opt("Location"), location) << path;
    EXPECT_EQ(answer.body, "") << path;
  } else {
    EXPECT_FALSE(answer.headers.contains("Location")) << path;
  }
  if (body != nullptr) {
    EXPECT_EQ(answer.body, body) << path;
  }
}

// Worked cases: "/a/../b.txt" normalises to "/b.txt" and redirects there. "/docs" is a directory
// without a trailing slash, so it goes to "/docs/". "/b.txt/" names a file as a directory and is
// passed on. "/../secret.txt" loses the ".." at the root and becomes the secret.txt directory, so
// it gets a 302 to "/secret.txt/". Percent escapes are decoded before normalising, so "%2F" acts
// as a separator, and Locations are re-encoded, as in "/%C3%A9.txt".
INSTANTIATE_TEST_SUITE_P(
    Table, StaticRoutes,
    ::testing::Values(
        RouteCase{"/b.txt", 200, nullptr, "bee"}, RouteCase{"/docs", 302, "/docs/", nullptr},
        RouteCase{"/a/../b.txt", 302, "/b.txt", nullptr},
        RouteCase{"/a%20b.txt", 200, nullptr, "spaced"},
        RouteCase{"/%C3%A9.txt", 200, nullptr, "accented"},
        RouteCase{"/x/../%C3%A9.txt", 302, "/%C3%A9.txt", nullptr},
        RouteCase{"/x/../a%20b.txt", 302, "/a%20b.txt", nullptr},
        // A directory path with an index is served before any redirect check.
        RouteCase{"/docs/./", 200, nullptr, "<h1>docs</h1>"},
        RouteCase{"/docs//", 200, nullptr, "<h1>docs</h1>"},
        RouteCase{"/empty/./", 302, "/empty/", nullptr},
        RouteCase{"/docs/", 200, nullptr, "<h1>docs</h1>"},
        RouteCase{"/empty", 302, "/empty/", nullptr},
        RouteCase{"/missing.txt", 299, nullptr, "next handler"},
        RouteCase{"/b.txt/", 299, nullptr, "next handler"},
        // Ways out of the public directory: each lands inside it, at worst on a redirect.
        RouteCase{"/../secret.txt", 302, "/secret.txt/", nullptr},
        RouteCase{"/%2e%2e/secret.txt", 302, "/secret.txt/", nullptr},
        RouteCase{"/%2E%2E%2Fsecret.txt", 302, "/secret.txt/", nullptr},
        RouteCase{"/..%2fsecret.txt", 302, "/secret.txt/", nullptr},
        RouteCase{"/docs/../../../secret.txt", 302, "/secret.txt/", nullptr},
        RouteCase{"/..", 302, "/", nullptr},
        // No open redirect: a path that starts with "//" never gives a Location that does.
        RouteCase{"//evil.example/docs", 302, "/evil.example/docs", nullptr},
        RouteCase{"/%2F%2Fevil.example", 302, "/evil.example", nullptr},
        RouteCase{"//docs", 302, "/docs/", nullptr},
        RouteCase{"/%5C%5Cevil.example/..", 302, "/", nullptr}));

// Linked so that misses are passed on; only a body holding the sentinel counts as an escape.
TEST_F(StaticFiles, NoHostilePathReadsOutsideThePublicDirectory) {
  link_next();
  // Appended rather than `"/" + secret`: g++ 12 at -O3 reports a false -Wrestrict overlap for a
  // literal prepended to a string.
  const std::string secret = root / "secret.txt";
  // Includes "%252e", which decodes once to the literal "%2e" rather than a dot segment. It also
  // includes the sentinel's absolute file-system path, which is resolved under the public
  // directory and not as a host path.
  const std::vector<std::string> paths = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/..%2F..%2Fsecret.txt",
      "//../secret.txt",
      "/%2f%2e%2e%2fsecret.txt",
      "/docs/%2e%2e/%2e%2e/secret.txt",
      "/.%2e/secret.txt",
      "/%252e%252e/secret.txt",
      std::string("/").append(secret),  // an absolute file-system path as the request path
      std::string("//").append(secret),
      std::string("/%2F").append(secret)};
  for (const auto& path : paths) {
    auto current = path;
    // Follow redirects too: a Location must not lead out either.
    for (int hop = 0; hop < 4; ++hop) {
      auto exchange = get(current);
      auto answer = exchange->answer();
      // The sentinel must never appear in a body, whichever hop produced it.
      EXPECT_EQ(answer.body.find(SENTINEL), std::string::npos) << path << " via " << current;
      if (answer.status != 302) {
        break;
      }
      // get rather than get_opt, so a 302 without a Location fails the test.
      current = answer.headers.get("Location");
      EXPECT_FALSE(current.starts_with("//")) << path;
      ASSERT_TRUE(current.starts_with("/")) << path;
    }
  }
}

TEST_F(StaticFiles, SymbolicLinksAreFollowed) {
  // The body is the sentinel: following the link is the expected behaviour here.
  auto exchange = get("/link.txt");
  EXPECT_EQ(exchange->answer().body, SENTINEL);
}

TEST_F(StaticFiles, IndexFileIsServedAsAFileWhateverTheListingSetting) {
  Weir::Handlers::Static unlisted(root / "public", false, false);
  // The index is served whether or not listing is enabled, with a type and an ETag like any other
  // file.
  for (auto* served : {&handler, &unlisted}) {
    auto exchange = request("GET", "/docs/", *served, {{"Accept-Encoding", "gzip"}});
    auto answer = exchange->answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_opt("Content-Type"), "text/html");
    EXPECT_TRUE(answer.headers.contains("ETag"));
    EXPECT_EQ(answer.body, "<h1>docs</h1>");  // 13 bytes: below the compression threshold
  }
}

TEST_F(StaticFiles, FilesAreSentWithCompressionAllowed) {
  // 5000 bytes plus Accept-Encoding gives a gzip body, while Content-Type stays that of the file.
  auto exchange = request("GET", "/page.html", handler, {{"Accept-Encoding", "gzip"}});
  auto answer = exchange->answer();
  EXPECT_EQ(answer.headers.get_opt("Content-Encoding"), "gzip");
  EXPECT_EQ(answer.headers.get_opt("Content-Type"), "text/html");
}

// Link text is HTML-escaped, while the href is percent-encoded. For example, "%41 100%.txt" keeps
// its text, since "%" is not HTML-special, but gets the href "/empty/%2541%20100%25.txt".
TEST_F(StaticFiles, DirectoryWithoutIndexIsListedOrPassedOn) {
  link_next();
  auto listed = get("/empty/");
  auto answer = listed->answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get_opt("Content-Type"), "text/html");
  const auto& page = answer.body;
  EXPECT_NE(page.find("<title>Directory listing for /empty/</title>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Directory listing for /empty/</h2>"), std::string::npos);
  EXPECT_NE(page.find("<hr>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find(".keep"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"/empty/%3Cscript%3Ealert%281%29%3C%5Cscript%3E.txt",
       "&lt;script&gt;alert(1)&lt;\\script&gt;.txt"},
      {"/empty/q%22uo%27te%26amp.txt", "q&quot;uo&#39;te&amp;amp.txt"},
      {"/empty/%2541%20100%25.txt", "%41 100%.txt"},
      {"/empty/x%3Fy%23z.txt", "x?y#z.txt"},
      {"/empty/javascript%3Aalert%281%29", "javascript:alert(1)"}};
  for (const auto& [href, text] : links) {
    EXPECT_NE(page.find("<a href=\"" + href + "\">" + text + "</a>"), std::string::npos)
        << href << "\n"
        << page;
  }
  // The "." and ".." entries are left out of the listing.
  EXPECT_EQ(page.find("href=\"/empty/.\""), std::string::npos);
  EXPECT_EQ(page.find("href=\"/empty/..\""), std::string::npos);

  // With listing off, the index-less directory is handed on instead of listed.
  Weir::Handlers::Static unlisted(root / "public", false, false);
  unlisted.set_next(&next);
  auto passed = request("GET", "/empty/", unlisted);
  EXPECT_EQ(passed->answer().status, 299);
}

TEST_F(StaticFiles, ListingEscapesTheRequestPath) {
  write_file(public_path("<b>&dir/x.txt"), "x");
  // The path decodes to "<b>&dir/". The heading escapes it as "&lt;b&gt;&amp;dir/", and the link
  // encodes the raw "&" as "%26".
  auto exchange = get("/%3Cb%3E&dir/");
  auto page = exchange->answer().body;
  EXPECT_NE(page.find("<h2>Directory listing for /&lt;b&gt;&amp;dir/</h2>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"/%3Cb%3E%26dir/x.txt\">x.txt</a>"), std::string::npos) << page;
}

TEST_F(StaticFiles, MissingPathWithoutNextHandlerIs404) {
  // Without a next handler, a miss is answered 404 directly.
  auto exchange = get("/missing.txt");
  EXPECT_EQ(exchange->answer().status, 404);
}

TEST_F(StaticFiles, WeakETagAnd304) {
  const auto path = public_path("b.txt");
  // The ETag is W/ followed by the quoted mtime in seconds, here W/"1700000000".
  set_mtime(path, 1700000000);
  auto first = get("/b.txt");
  EXPECT_EQ(first->answer().headers.get_opt("ETag"), "W/\"1700000000\"");

  auto again = request("GET", "/b.txt", handler, {{"If-None-Match", "W/\"1700000000\""}});
  auto answer = again->answer();
  EXPECT_EQ(answer.status, 304);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.headers.get_opt("ETag"), "W/\"1700000000\"");
  EXPECT_FALSE(answer.headers.contains("Content-Type"));
  // Read from the response object itself: the 304 declares a zero length while sending no
  // Content-Type.
  EXPECT_EQ(again->context.response.headers().get_opt("Content-Length"), "0");

  // A list of tags, "*", a strong form of the tag: none is the tag byte for byte.
  for (auto given : {"W/\"1700000000\", W/\"1\"", "*", "\"1700000000\""}) {
    auto other = request("GET", "/b.txt", handler, {{"If-None-Match", given}});
    EXPECT_EQ(other->answer().status, 200) << given;
    EXPECT_EQ(other->answer().body, "bee") << given;
  }

  // Less than a second later the tag is the same; a new second gives the file again.
  timespec within[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
  // Only the seconds reach the tag, so 0.9 s later the tag is unchanged and the answer is still
  // 304.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), within, 0), 0);
  EXPECT_EQ(
      request("GET", "/b.txt", handler, {{"If-None-Match", "W/\"1700000000\""}})->answer().status,
      304);
  // One second later the tag becomes W/"1700000001", so the old tag no longer matches.
  set_mtime(path, 1700000001);
  auto changed = request("GET", "/b.txt", handler, {{"If-None-Match", "W/\"1700000000\""}});
  EXPECT_EQ(changed->answer().status, 200);
  EXPECT_EQ(changed->answer().body, "bee");
  EXPECT_EQ(changed->answer().headers.get_opt("ETag"), "W/\"1700000001\"");
}

TEST_F(StaticFiles, ETagOfAFileFromBefore1970IsNegative) {
  // A time_t before the epoch is printed signed, so -100 gives W/"-100".
  set_mtime(public_path("b.txt"), -100);
  EXPECT_EQ(get("/b.txt")->answer().headers.get_opt("ETag"), "W/\"-100\"");
}

TEST_F(StaticFiles, HeadIsAGetWithoutBodyBytesAndWithoutRange) {
  // Range is ignored for HEAD: the answer reports the full 5000-byte length and no Content-Range.
  auto exchange = request("HEAD", "/page.html", handler, {{"Range", "bytes=0-9"}});
  auto answer = exchange->answer();  // fails on any body byte
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get_opt("Content-Length"), "5000");
  EXPECT_TRUE(answer.headers.contains("ETag"));
  EXPECT_FALSE(answer.headers.contains("Content-Range"));

  // The same Range on GET gives 206 with the first ten bytes.
  auto ranged = request("GET", "/page.html", handler, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged->answer().status, 206);
  EXPECT_EQ(ranged->answer().body, text_of(10));
}

// send_file takes its own headers back when it fails before the head is out; the tag goes too,
// so the error answer does not look like a version of the file.
TEST_F(StaticFiles, FileThatCannotBeSentLeavesNoETag) {
  // A FIFO exists but cannot be sent as a file. send_file throws FileError before the head goes
  // out, and it removes the ETag and Content-Type it had set.
  ASSERT_EQ(::mkfifo(public_path("pipe.txt").c_str(), 0600), 0);
  auto exchange = get("/pipe.txt");
  ASSERT_TRUE(exchange->failure);
  EXPECT_THROW(std::rethrow_exception(exchange->failure), Weir::Helpers::FileError);
  EXPECT_FALSE(exchange->context.response.headers_sent());
  EXPECT_FALSE(exchange->context.response.headers().contains("ETag"));
  EXPECT_FALSE(exchange->context.response.headers().contains("Content-Type"));
}

TEST_F(StaticFiles, DanglingLinkIsPassedOnLikeAMissingFile) {
  // A link whose target is gone counts as missing and goes to the next handler.
  std::filesystem::create_symlink(root / "gone.txt", public_path("dangling.txt"));
  link_next();
  EXPECT_EQ(get("/dangling.txt")->answer().status, 299);
}

TEST(StaticSettings, PublicDirectoryIsExpandedAndConfigIsBuiltFromTheFlags) {
  // The public directory is expanded lexically: "/srv/./site/../www/" becomes "/srv/www".
  Weir::Handlers::Static handler("/srv/./site/../www/", true, false);
  EXPECT_EQ(handler.public_dir(), "/srv/www");
  EXPECT_EQ(handler.static_config(),
            (std::map<std::string, bool>{{"dir_listing", false}, {"gzip", true}}));
  // The method check is case-sensitive, and file_redirect_path appends a slash only when its flag
  // is true.
  EXPECT_TRUE(Weir::Handlers::Static::method_get_or_head("HEAD"));
  EXPECT_FALSE(Weir::Handlers::Static::method_get_or_head("head"));
  EXPECT_EQ(Weir::Handlers::Static::file_redirect_path("/docs", true), "/docs/");
  EXPECT_EQ(Weir::Handlers::Static::file_redirect_path("/b.txt", false), "/b.txt");
}

TEST(StaticRootDirectory, ServesFromTheFileSystemRootByTextJoin) {
  TempDir dir;
  write_file(dir / "file.txt", "rooted");
  // With "/" as the public directory, the file's absolute path used as the request path reaches
  // it.
  Weir::Handlers::Static handler("/", false, true);
  Exchange exchange("GET", (dir / "file.txt"));
  exchange.run([&handler](HTTP::Context& context) { return handler.call(context); });
  EXPECT_EQ(exchange.answer().body, "rooted");
}

}  // namespace

namespace {

struct ExpandCase {
  const char* path;
  const char* base;
  const char* expanded;
};

class ExpandPath : public ::testing::TestWithParam<ExpandCase> {};

// expand_path works on the text alone. ".." above the root is dropped, as in "/../../a" to "/a". A
// relative path joins its base, so "b/c" against "/srv/a" gives "/srv/a/b/c". "~" is an ordinary
// name, and so are "..." and "..b".
TEST_P(ExpandPath, IsLexical) {
  const auto& [path, base, expanded] = GetParam();
  EXPECT_EQ(Weir::Helpers::expand_path(path, base), expanded) << path << " against " << base;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpandPath,
    ::testing::Values(ExpandCase{"/", "/", "/"}, ExpandCase{"", "/", "/"},
                      ExpandCase{"/a/b/", "/", "/a/b"}, ExpandCase{"//a///b", "/", "/a/b"},
                      ExpandCase{"/a/./b/../c", "/", "/a/c"}, ExpandCase{"/../../a", "/", "/a"},
                      ExpandCase{"/a/..", "/", "/"}, ExpandCase{"/...", "/", "/..."},
                      ExpandCase{"/a/..b", "/", "/a/..b"},
                      ExpandCase{"b/c", "/srv/a", "/srv/a/b/c"},
                      ExpandCase{"../../../x", "/srv/a", "/x"},
                      ExpandCase{"/abs", "/srv/a", "/abs"}, ExpandCase{"~/x", "/srv", "/srv/~/x"}));

struct CodingCase {
  const char* text;
  const char* decoded;
};

class PercentDecode : public ::testing::TestWithParam<CodingCase> {};

// Malformed escapes such as "%", "%4", "%zz1" and a trailing "%" are kept as written. "+" stays
// "+". Each escape is decoded once, so "%252e" gives "%2e".
TEST_P(PercentDecode, Decodes) {
  const auto& [text, decoded] = GetParam();
  EXPECT_EQ(Weir::Helpers::percent_decode(text), decoded) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, PercentDecode,
                         ::testing::Values(CodingCase{"/a%20b", "/a b"},
                                           CodingCase{"%2e%2E%2f", "../"},
                                           CodingCase{"%252e", "%2e"},  // decoded once only
                                           CodingCase{"a+b", "a+b"}, CodingCase{"%", "%"},
                                           CodingCase{"%4", "%4"}, CodingCase{"%zz1", "%zz1"},
                                           CodingCase{"%c3%A9", "\xc3\xa9"},
                                           CodingCase{"x%", "x%"}));

// Only unreserved bytes and "/" pass through. Every other byte, including NUL and each byte of a
// multibyte character, becomes an uppercase %XX escape.
TEST(PercentEncodePath, KeepsOnlyUnreservedBytesAndSlash) {
  EXPECT_EQ(Weir::Helpers::percent_encode_path("/aZ09-._~/"), "/aZ09-._~/");
  EXPECT_EQ(Weir::Helpers::percent_encode_path("/a b?#%\\\xc3\xa9"), "/a%20b%3F%23%25%5C%C3%A9");
  EXPECT_EQ(Weir::Helpers::percent_encode_path(std::string("\0:", 2)), "%00%3A");
}

}  // namespace
