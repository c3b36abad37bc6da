/*
 * Tests the exception page by building an HTTP::Context the way the exception handler leaves it,
 * filling an ExceptionPage through initialize (or for_runtime_exception) and turning it into HTML
 * with to_s. The HTML is then parsed with mini_dom and checked for its structure, its collapsible
 * blocks, its frame list and its escaping. Some tests also read the page's parsed fields (params,
 * url, cookies) directly. The FramePage fixture writes a source file under a per-process temporary
 * root and points a shared Backtracer::Configuration at it, so frames under that root can show
 * their code. Backtracer::initialize runs before any test that captures a live backtrace.
 */
#include "weir/minuscule/exception_page.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtracer/backtracer.hpp"
#include "caught.hpp"
#include "mini_dom.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace {

using Page = Weir::Minuscule::ExceptionPage;
using Frame = Backtracer::Backtrace::Frame;
using mini_dom::Node;
using testing_support::caught;

// Inputs that make_context copies into a context. The defaults give "GET /x", status 500 and a
// single Host of app.test, which is why most expected titles read "Error 500 at GET /x".
struct Request {
  std::string method = "GET";
  std::string path = "/x";
  std::string query;
  std::vector<std::pair<std::string, std::string>> request_headers = {{"Host", "app.test"}};
  std::vector<std::pair<std::string, std::string>> response_headers;
  int status = 500;
};

// A context as the exception handler leaves it before building the page.
std::unique_ptr<HTTP::Context> make_context(const Request& r = {}) {
  auto context = std::make_unique<HTTP::Context>();
  context->request.method = r.method;
  context->request.path = r.path;
  context->request.query = r.query;
  for (const auto& [name, value] : r.request_headers) {
    context->request.headers.add(name, value);
  }
  // render uses the same status to build the page's title, so the two stay in step.
  context->response.set_status(r.status);
  // Content-Type is set before any response header from the Request, so it is listed first in the
  // page's Headers block.
  context->response.headers().set("Content-Type", "text/html; charset=UTF-8");
  for (const auto& [name, value] : r.response_headers) {
    context->response.headers().add(name, value);
  }
  return context;
}

// The title passed to the page is derived from the status; for example, 404 gives "Error 404". The
// frames are moved into the page.
std::string render(const Request& r, const std::string& message, std::vector<Frame> frames = {}) {
  auto context = make_context(r);
  Page page;
  page.initialize(*context, message, "Error " + std::to_string(r.status), std::move(frames));
  return page.to_s();
}

// A count other than one only records a non-fatal failure. The function then falls back to a
// static empty Node, so chained calls such as text_content() still run and simply yield "" or
// nullopt.
const Node& only(const std::vector<const Node*>& nodes, const char* what) {
  EXPECT_EQ(nodes.size(), 1u) << what;
  static const Node empty;
  return nodes.empty() ? empty : *nodes[0];
}

// With no frames, the page has a title joining the struct line and the first message line, and
// there is no code explorer or frame toggle.
TEST(ExceptionPage, FailureWithoutFramesHasHeadingsAndNoCodeExplorer) {
  const std::string html = render({}, "boom");
  const auto doc = mini_dom::parse(html);
  EXPECT_EQ(only(doc->by_tag("title"), "title").text_content(), "Error 500 at GET /x - boom");
  const auto& header = only(doc->by_class("exception-info"), "header");
  EXPECT_EQ(header.tag, "header");
  EXPECT_EQ(header.attr("flow-id"), "exception-title");
  EXPECT_EQ(only(doc->by_class("struct"), "struct").text_content(), "Error 500 at GET /x");
  EXPECT_EQ(only(doc->by_class("title"), "title").text_content(), "boom");
  EXPECT_TRUE(doc->by_class("code-explorer").empty());
  EXPECT_EQ(doc->by_id("show-all-frames"), nullptr);
  // The top block ends after the header.
  const auto& top = only(doc->by_class("top-details"), "top");
  const auto children = top.elements();
  ASSERT_FALSE(children.empty());
  // This compares pointers. elements() skips text nodes, so the header must be the last element
  // child of the top block.
  EXPECT_EQ(children.back(), &header);
  EXPECT_TRUE(doc->by_tag("script").empty());
  // The raw-string check catches a script tag even if the parser's tree were misread.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  const auto metas = doc->by_tag("meta");
  // The page has exactly two meta tags, in this order: charset, then viewport.
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0]->attr("charset"), "utf-8");
  EXPECT_EQ(metas[1]->attr("name"), "viewport");
  EXPECT_EQ(metas[1]->attr("content"), "width=device-width");
}

TEST(ExceptionPage, MessageLinesAndTheEmptyMessage) {
  struct Case {
    std::string message;
    std::string heading;
    std::vector<std::string> raw_lines;
  };
  // In order, these cases show that CRLF counts as one break and a trailing newline adds no empty
  // line, that a lone CR stays in the text, that a leading newline gives an empty heading and an
  // empty first raw line, and that an empty message falls back to the heading "Error" with no raw
  // lines.
  const Case cases[] = {
      {"a<b\nc", "a<b", {"a<b", "c"}},
      {"one\r\ntwo\n", "one", {"one", "two"}},
      {"cr\r", "cr\r", {"cr\r"}},
      {"\nlater", "", {"", "later"}},
      {"", "Error", {}},
  };
  for (const auto& c : cases) {
    const std::string html = render({}, c.message);
    const auto doc = mini_dom::parse(html);
    EXPECT_EQ(only(doc->by_class("title"), "title").text_content(), c.heading) << c.message;
    EXPECT_EQ(only(doc->by_tag("title"), "title").text_content(),
              "Error 500 at GET /x - " + c.heading);
    // by_attr returns null unless exactly one node matches, so this also checks that the raw block
    // is unique.
    const Node* raw = doc->by_attr("flow-id", "raw-error-message");
    ASSERT_NE(raw, nullptr);
    std::vector<std::string> lines;
    for (const Node* line : raw->by_class("line")) {
      lines.push_back(line->text_content());
      EXPECT_EQ(line->by_class("code").size(), 1u);
    }
    EXPECT_EQ(lines, c.raw_lines) << c.message;
    const Node* summary = doc->by_attr("flow-id", "see-raw-error-message");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->text_content(), "See raw message");
    EXPECT_EQ(summary->parent->tag, "details");
    // The raw-message details block starts closed; the summary's parent carries no open attribute.
    EXPECT_FALSE(summary->parent->attr("open").has_value());
  }
}

TEST(ExceptionPage, ParamsRequestInfoHeadersAndSession) {
  Request r;
  // The name a repeats; params keeps only its last value, "2". Values are decoded, so "a+b%21"
  // becomes "a b!". page.query keeps the raw string.
  r.query = "a=1&a=2&b=x&sp=a+b%21";
  // The two Host values are joined with a comma in front of the path, giving
  // "one.test,two.test/x".
  r.request_headers = {{"Host", "one.test"}, {"Host", "two.test"}};
  r.response_headers = {
      {"X-Trace", "t1"},
      {"X-Trace", "t2"},
      {"Set-Cookie", "sid=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=60; Foo=bar"}};
  auto context = make_context(r);
  Page page;
  page.initialize(*context, "m", "Error 500", {});
  EXPECT_EQ(page.params, (std::vector<std::pair<std::string, std::string>>{
                             {"a", "2"}, {"b", "x"}, {"sp", "a b!"}}));
  EXPECT_EQ(page.query, "a=1&a=2&b=x&sp=a+b%21");
  EXPECT_EQ(page.url, "one.test,two.test/x");
  // The Set-Cookie response header is parsed into one cookie. Known attributes land in their own
  // fields, and the unknown "Foo=bar" lands in extension.
  ASSERT_EQ(page.cookies.size(), 1u);
  const auto& cookie = page.cookies[0].second;
  EXPECT_EQ(cookie.value, "abc");
  EXPECT_EQ(cookie.path, "/");
  EXPECT_TRUE(cookie.http_only);
  EXPECT_FALSE(cookie.secure);
  EXPECT_EQ(cookie.samesite, "Lax");
  EXPECT_EQ(cookie.max_age, "60");
  EXPECT_EQ(cookie.extension, "Foo=bar");

  const auto doc = mini_dom::parse(page.to_s());
  const auto blocks = doc->by_class("conn-details");
  // Four blocks appear in a fixed order, and only Params is open.
  ASSERT_EQ(blocks.size(), 4u);
  const char* summaries[] = {"Params", "Request info", "Headers", "Session"};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(only(blocks[i]->by_tag("summary"), "summary").text_content(), summaries[i]);
    EXPECT_EQ(blocks[i]->attr("open").has_value(), i == 0) << summaries[i];
  }
  // Pairs dt and dd elements by index within one block, stopping at the shorter list.
  const auto terms = [](const Node* block) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto dts = block->by_tag("dt");
    const auto dds = block->by_tag("dd");
    for (std::size_t i = 0; i < dts.size() && i < dds.size(); ++i) {
      out.emplace_back(dts[i]->text_content(), dds[i]->text_content());
    }
    return out;
  };
  EXPECT_EQ(terms(blocks[0]), (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "\"2\""}, {"b", "\"x\""}, {"sp", "\"a b!\""}}));
  EXPECT_EQ(terms(blocks[1]),
            (std::vector<std::pair<std::string, std::string>>{
                {"URI:", "one.test,two.test/x"}, {"Query string:", "a=1&a=2&b=x&sp=a+b%21"}}));
  const auto headers = terms(blocks[2]);
  ASSERT_EQ(headers.size(), 3u);
  // Header values are shown as a bracketed list of quoted strings, and repeated names are merged;
  // for example, X-Trace becomes ["t1", "t2"].
  EXPECT_EQ(headers[0], std::make_pair(std::string("Content-Type"),
                                       std::string("[\"text/html; charset=UTF-8\"]")));
  EXPECT_EQ(headers[1], std::make_pair(std::string("X-Trace"), std::string("[\"t1\", \"t2\"]")));
  const auto session = terms(blocks[3]);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].first, "sid");
  // The dd is checked by substring. creation_time is matched only by its label, because its value
  // depends on the clock.
  for (const char* attribute :
       {"name: \"sid\"", "value: \"abc\"", "path: \"/\"", "expires: none", "domain: none",
        "secure: false", "http_only: true", "samesite: \"Lax\"", "extension: \"Foo=bar\"",
        "max_age: \"60\"", "creation_time: "}) {
    EXPECT_NE(session[0].second.find(attribute), std::string::npos) << attribute;
  }
}

// The process's TZ for the life of the object; what was there before is put back.
class ScopedTimeZone {
 public:
  // Saves any existing TZ before overwriting it. tzset makes localtime_r read the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* saved = std::getenv("TZ")) {
      previous_ = saved;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Puts back the saved zone, or removes TZ if there was none, then calls tzset again so later
  // time calls follow.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is deleted so the environment is restored exactly once.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The creation time is written in UTC whatever the process's time zone (fmt 9 writes a
// system_clock time point in local time).
TEST(ExceptionPage, CookieCreationTimeIsUtcInAnyTimeZone) {
  const ScopedTimeZone zone("Asia/Tokyo");
  const std::time_t before = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&before, &local);
  // An unknown zone reads as UTC, where local time and UTC agree and nothing would be tested.
  if (local.tm_gmtoff != 9 * 3600) {
    GTEST_SKIP() << "the time zone database does not know Asia/Tokyo (install tzdata)";
  }
  Request r;
  r.response_headers = {{"Set-Cookie", "sid=abc"}};
  auto context = make_context(r);
  Page page;
  page.initialize(*context, "m", "Error 500", {});
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(page.cookies.size(), 1u);
  const std::string& created = page.cookies[0].second.creation_time;
  bool matched = false;
  // The clock may tick while initialize runs, so every second from before to after is formatted as
  // UTC, and one of them must equal the page's text.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    matched = matched || created == text;
  }
  EXPECT_TRUE(matched) << created;
}

TEST(ExceptionPage, NoParamsNoCookiesAndAnEmptyPath) {
  Request r;
  // With no request headers there is no Host, so the URL is the path alone.
  r.request_headers = {};
  // A path of only blanks is shown as "/".
  r.path = "  ";
  auto context = make_context(r);
  Page page;
  page.initialize(*context, "m", "Error 500", {});
  EXPECT_EQ(page.path, "/");
  EXPECT_EQ(page.url, "/");
  const auto doc = mini_dom::parse(page.to_s());
  const auto blocks = doc->by_class("conn-details");
  // With no query there is no Params block, and with no cookies there is no Session block, which
  // leaves Request info and Headers.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(only(blocks[0]->by_tag("summary"), "s").text_content(), "Request info");
  EXPECT_EQ(only(blocks[1]->by_tag("summary"), "s").text_content(), "Headers");
}

// A root with an application file, a dependency and the runtime's headers.
class FramePage : public ::testing::Test {
 protected:
  // The root name includes the process id, so parallel test processes do not share a directory.
  // Each of the 10 lines has leading and trailing spaces and a "<b>", to test escaping and
  // trimming.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("exception_page_root_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "src/server");
    std::ofstream out(root_ / "src/server/server.cpp");
    for (int i = 1; i <= 10; ++i) {
      out << "  line " << i << " <b>  \n";
    }
    config_ = std::make_shared<Backtracer::Configuration>();
    // Frames whose paths lie under root_ are shown relative to it and can have their source read.
    config_->src_path = root_.string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The frames are an application file with readable source, a radix file that is never created, a
  // runtime header with a line far past its end, and a frame with no path. A new vector is
  // returned on each call.
  std::vector<Frame> frames() {
    return {
        Frame("relay", (root_ / "src/server/server.cpp").string(), 3, 7, config_),
        Frame("tree_lookup", (root_ / "lib/radix/src/radix/tree.cpp").string(), 12, std::nullopt,
              config_),
        // Far beyond the header's end, so it has no source to show.
        Frame("std::vector<int>::at", "/usr/include/c++/12/bits/stl_vector.h", 999999, std::nullopt,
              config_),
        Frame("main", std::nullopt, std::nullopt, std::nullopt, config_),
    };
  }

  // Deleted in TearDown, so each test starts from a fresh tree.
  std::filesystem::path root_;
  std::shared_ptr<Backtracer::Configuration> config_;
};

TEST_F(FramePage, FramesWithLabelsClassesAndToggles) {
  const std::string html = render({}, "boom", frames());
  const auto doc = mini_dom::parse(html);
  const Node& explorer = only(doc->by_class("code-explorer"), "explorer");
  const Node& snippets = only(explorer.by_class("code-snippets"), "snippets");
  EXPECT_EQ(snippets.attr("flow-id"), "code-frames");
  const Node* toggle = doc->by_id("show-all-frames");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->attr("type"), "checkbox");
  EXPECT_EQ(toggle->attr("role"), "show-all-toggle");
  EXPECT_EQ(toggle->attr("flow-id"), "show-all-frames");
  EXPECT_FALSE(toggle->attr("checked").has_value());
  const Node& heading = only(doc->by_class("stack-trace-heading"), "heading");
  EXPECT_EQ(heading.attr("for"), "show-all-frames");
  EXPECT_EQ(heading.text_content(), "Show all frames");
  // The checkbox comes before every frame, so its state can reach them.
  const auto items = snippets.elements();
  // The six elements are the toggle, its label and one wrapper per frame.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], toggle);
  EXPECT_EQ(items[1], &heading);

  struct Expected {
    std::string modifier;
    std::string label;
    std::string filename;
    std::optional<std::string> info;
  };
  // Paths under the root are shown relative to it, and other paths stay absolute. A pathless frame
  // shows its method as the filename and has no info span; otherwise info is the path's last
  // component.
  const Expected expected[] = {
      {"-app", "app", "src/server/server.cpp:3", "server.cpp"},
      {"-all", "radix", "lib/radix/src/radix/tree.cpp:12", "tree.cpp"},
      {"-all", "runtime", "/usr/include/c++/12/bits/stl_vector.h:999999", "stl_vector.h"},
      {"-unknown", "???", "main", std::nullopt},
  };
  const auto wrappers = snippets.by_class("code-snippets-wrapper");
  ASSERT_EQ(wrappers.size(), 4u);
  for (std::size_t i = 0; i < wrappers.size(); ++i) {
    const auto parts = wrappers[i]->elements();
    ASSERT_EQ(parts.size(), 3u);
    const Node& radio = *parts[0];
    const Node& label = *parts[1];
    const Node& details = *parts[2];
    const std::string id = "trace" + std::to_string(i);
    EXPECT_EQ(radio.tag, "input");
    EXPECT_EQ(radio.attr("type"), "radio");
    EXPECT_EQ(radio.attr("id"), id);
    EXPECT_EQ(radio.attr("name"), "stack-trace-list");
    // Only the first radio is checked, so only the first frame's details are open at the start.
    EXPECT_EQ(radio.attr("checked").has_value(), i == 0);
    EXPECT_EQ(label.tag, "label");
    EXPECT_EQ(label.attr("for"), id);
    EXPECT_TRUE(label.has_class("stack-trace-item"));
    EXPECT_TRUE(label.has_class(expected[i].modifier)) << label.attr("class").value_or("");
    const Node& left = only(label.by_class("left"), "left");
    EXPECT_EQ(only(left.by_class("app"), "app").text_content(), expected[i].label);
    EXPECT_EQ(only(left.by_class("filename"), "filename").text_content(), expected[i].filename);
    const auto info = label.by_class("info");
    if (expected[i].info) {
      EXPECT_EQ(only(info, "info").text_content(), *expected[i].info);
    } else {
      EXPECT_TRUE(info.empty());
    }
    EXPECT_TRUE(details.has_class("frame-info"));
    EXPECT_EQ(details.attr("role"), "stack-trace-details");
  }

  // The application frame's source: lines 1 to 8, line 3 highlighted, quoted in the summary.
  const Node& app_details = *wrappers[0]->elements()[2];
  EXPECT_EQ(only(app_details.by_class("file"), "file").text_content(), "src/server/server.cpp");
  const auto lines = app_details.by_class("code-block")[0]->by_class("line");
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int number = static_cast<int>(k) + 1;
    EXPECT_EQ(only(lines[k]->by_class("ln"), "ln").text_content(), std::to_string(number));
    EXPECT_EQ(only(lines[k]->by_class("code"), "code").text_content(),
              "  line " + std::to_string(number) + " <b>  ");
    EXPECT_EQ(lines[k]->has_class("-highlight"), number == 3);
  }
  const Node* summary = app_details.by_attr("flow-id", "code-frame-summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->text_content(), "app relay");
  EXPECT_EQ(only(summary->by_class("app"), "app").text_content(), "app");
  // The quote holds the failing line with its surrounding whitespace trimmed.
  EXPECT_EQ(only(app_details.by_tag("blockquote"), "quote").text_content(), "line 3 <b>");

  // Frames without readable source: their method, and no code.
  for (std::size_t i = 1; i < wrappers.size(); ++i) {
    const Node& details = *wrappers[i]->elements()[2];
    EXPECT_EQ(only(details.by_class("file"), "file").text_content(), frames()[i].method);
    EXPECT_EQ(only(details.by_class("code-block-empty"), "empty").text_content(),
              "No code available.");
    EXPECT_TRUE(details.by_class("code-block").empty());
  }
}

TEST_F(FramePage, LabelsAndClassesOfFrames) {
  struct Case {
    Frame frame;
    std::string label;
    std::string css;
  };
  const Case cases[] = {
      {Frame("m", "lib/radix/src/radix/tree", 1, std::nullopt, config_), "radix", "all"},
      {Frame("m", "src/server/server", 1, std::nullopt, config_), "app", "app"},
      {Frame("m", std::nullopt, std::nullopt, std::nullopt, config_), "???", "unknown"},
      {Frame("m", "/usr/include/boost/asio/impl/co_spawn.hpp", 1, std::nullopt, config_), "runtime",
       "all"},
      {Frame("m", "../sysdeps/nptl/libc_start_call_main.h", 58, std::nullopt, config_), "runtime",
       "all"},
      // Outside the root, with no marker: the application's as far as the page can tell.
      {Frame("m", "/opt/other/file.cpp", 1, std::nullopt, config_), "app", "app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Page::Helpers::label_for_frame(c.frame), c.label) << c.frame.path.value_or("-");
    EXPECT_EQ(Page::Helpers::css_class_for_frame(c.frame), c.css) << c.frame.path.value_or("-");
  }
}

// Values from the request, the response, the failure and the frames, holding markup.
TEST_F(FramePage, InjectedMarkupComesOutEscaped) {
  // The payload combines a script tag, a quote that breaks out of an attribute, an img tag with an
  // event handler, and an entity that must be escaped again rather than passed through.
  const std::string payload = "<script>alert('x')</script>\"><img src=x onerror=alert(1)>&amp;";
  struct Case {
    const char* where;
    Request request;
    std::string message;
    bool in_frame;
  };
  std::vector<Case> cases;
  {
    Case c{"message", {}, payload, false};
    cases.push_back(c);
  }
  {
    Case c{"request header", {}, "m", false};
    c.request.request_headers = {{"Host", payload}};
    cases.push_back(c);
  }
  {
    Case c{"response header", {}, "m", false};
    c.request.response_headers = {{"X-Evil", payload}};
    cases.push_back(c);
  }
  {
    Case c{"cookie", {}, "m", false};
    // The payload appears in the cookie's name, its value and its Path.
    c.request.response_headers = {{"Set-Cookie", payload + "=" + payload + "; Path=" + payload}};
    cases.push_back(c);
  }
  {
    Case c{"query", {}, "m", false};
    // The query is percent-encoded, so its markup appears only once params are decoded.
    c.request.query = "%3Cscript%3E=%3Cimg%20src%3Dx%3E&q=%22%3E%3Cb%3E";
    cases.push_back(c);
  }
  {
    Case c{"method and path", {}, "m", false};
    c.request.method = payload;
    c.request.path = "/" + payload;
    cases.push_back(c);
  }
  {
    Case c{"frame", {}, "m", true};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    std::vector<Frame> frame_list;
    if (c.in_frame) {
      // The payload is both the method and part of a path under the root. The pathless frame shows
      // that method as its file label.
      frame_list.emplace_back(payload, root_.string() + "/src/" + payload, 1, std::nullopt,
                              config_);
      frame_list.emplace_back(payload, std::nullopt, std::nullopt, std::nullopt, config_);
    }
    const std::string html = render(c.request, c.message, frame_list);
    // These raw-text checks need no parser. "<b>" comes from the query case, and "'x'" checks that
    // apostrophes are escaped too.
    EXPECT_EQ(html.find("<script"), std::string::npos) << c.where;
    EXPECT_EQ(html.find("<img"), std::string::npos) << c.where;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << c.where;
    EXPECT_EQ(html.find("'x'"), std::string::npos) << c.where;
    const auto doc = mini_dom::parse(html);
    EXPECT_TRUE(doc->by_tag("script").empty()) << c.where;
    EXPECT_TRUE(doc->by_tag("img").empty()) << c.where;
    EXPECT_TRUE(doc->by_tag("b").empty()) << c.where;
    // The value reaches the reader intact, as text.
    bool shown = false;
    // Text nodes have an empty tag. The decoded markup must appear in one of them, which shows
    // that values are escaped rather than stripped.
    doc->walk([&](const Node& n) {
      if (n.tag.empty() && (n.text.find("<script>") != std::string::npos ||
                            n.text.find("<img src=x>") != std::string::npos)) {
        shown = true;
      }
    });
    EXPECT_TRUE(shown) << c.where;
  }
}

TEST(ExceptionPageStyles, RecordLogoAndStyleSheet) {
  const Page page;
  const auto styles = page.styles();
  EXPECT_EQ(styles.accent, "purple");
  EXPECT_EQ(styles.highlight, "gray");
  EXPECT_EQ(styles.flash_highlight, "red");
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(styles.logo_uri.substr(0, prefix.size()), prefix);
  EXPECT_EQ(styles.logo_uri.size(), 28858u);
  // The PNG header: signature, then IHDR with 501 by 502, 8-bit RGBA.
  const std::string head = styles.logo_uri.substr(prefix.size(), 44);
  EXPECT_EQ(head, "iVBORw0KGgoAAAANSUhEUgAAAfUAAAH2CAYAAA" + head.substr(38));

  // The stylesheet is built from the styles, so its colours come from accent, highlight and
  // flash_highlight, and it embeds logo_uri.
  const std::string sheet = Page::style_sheet(styles);
  for (const char* rule :
       {"@keyframes line-highlight", "0% { background: gray; }", "25% { background: red; }",
        "50% { background: gray; }", "75% { background: red; }",
        "animation: line-highlight 750ms linear", "menlo, consolas, monospace",
        ".show-all-frames:checked ~ .code-snippets-wrapper .stack-trace-item.-all",
        ".stack-trace-radio:checked ~ .frame-info { display: block; }",
        ".stack-trace-radio:checked + .stack-trace-item { background: #fff; }",
        ".stack-trace-item.-app::before { background: purple; }", "height: 64px"}) {
    EXPECT_NE(sheet.find(rule), std::string::npos) << rule;
  }
  EXPECT_NE(sheet.find(styles.logo_uri), std::string::npos);
  // The package's own file (its banner names 4.1.1 although the package is 4.2.0).
  EXPECT_NE(Page::normalize_css().find("/*! normalize.css v"), std::string::npos);
  EXPECT_NE(Page::normalize_css().find("[hidden]"), std::string::npos);
  const std::string html = page.to_s();
  // to_s embeds normalize_css verbatim.
  EXPECT_NE(html.find(Page::normalize_css()), std::string::npos);
}

// noinline keeps raise_not_found as its own stack frame, which is the frame 0 the test looks for.
__attribute__((noinline)) void raise_not_found() { throw Weir::Exceptions::NotFound(); }

TEST(ForRuntimeException, FrameworkFailureCarriesItsFrames) {
  // Initialized before the failure is raised, so its backtrace can be captured.
  Backtracer::initialize();
  Request r;
  r.status = 404;
  auto context = make_context(r);
  const auto page = Page::for_runtime_exception(*context, caught(&raise_not_found));
  EXPECT_EQ(page.title, "Error 404");
  EXPECT_EQ(page.message, "The endpoint you have requested was not found on the server.");
  // Frame 0 is where the failure was raised, not one of its constructors.
  ASSERT_FALSE(page.frames.empty());
  EXPECT_NE(page.frames[0].method.find("raise_not_found"), std::string::npos)
      << page.frames[0].method;
  const auto doc = mini_dom::parse(page.to_s());
  EXPECT_NE(doc->by_id("show-all-frames"), nullptr);
  // The page has one wrapper for each captured frame.
  EXPECT_EQ(doc->by_class("code-snippets-wrapper").size(), page.frames.size());
}

TEST(ForRuntimeException, FailuresWithoutBacktraceOrMessage) {
  Backtracer::initialize();
  auto context = make_context();
  const auto plain = Page::for_runtime_exception(
      *context, std::make_exception_ptr(std::runtime_error("plain <failure>")));
  EXPECT_TRUE(plain.frames.empty());
  EXPECT_EQ(plain.message, "plain <failure>");
  EXPECT_EQ(plain.title, "Error 500");
  EXPECT_EQ(mini_dom::parse(plain.to_s())->by_id("show-all-frames"), nullptr);

  // A payload that is not a std::exception gives an empty message, and first_line then falls back
  // to "Error".
  const auto odd = Page::for_runtime_exception(*context, std::make_exception_ptr(42));
  EXPECT_EQ(odd.message, "");
  EXPECT_EQ(odd.first_line(), "Error");
  const auto doc = mini_dom::parse(odd.to_s());
  EXPECT_EQ(only(doc->by_tag("title"), "title").text_content(), "Error 500 at GET /x - Error");

  // render_exception_page returns the finished HTML in one call.
  const std::string rendered = Weir::Minuscule::render_exception_page(
      *context, std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_NE(rendered.find("<title>Error 500 at GET /x - boom</title>"), std::string::npos);
}

}  // namespace
