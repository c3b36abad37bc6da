/*
 * Tests the parsing of backtrace lines into frames, the path helpers of a frame and the loading of
 * source context around a frame's line. The parser tests are table-driven. Accepted lines check
 * the method, path, line and column they yield. Rejected lines must fail in parse_opt, in parse
 * (with the quoted line in the message) and inside a whole Backtracer::parse. Line filters run on
 * the raw text before parsing, and the configuration a frame carries decides both its root and its
 * context window. The SourceFile fixture writes a temporary file of numbered lines, so windows,
 * clamping and caching can be checked against known text.
 */
#include "backtracer/backtracer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backtracer/quote.hpp"

namespace {

using Backtracer::Configuration;
using Frame = Backtracer::Backtrace::Frame;
using std::nullopt;
using std::optional;
using std::string;

// Each call makes a fresh configuration, so tests that change line_filters or context_lines on it
// leave the global one from Backtracer::configuration() alone.
std::shared_ptr<Configuration> config_with_root(optional<string> root) {
  auto config = std::make_shared<Configuration>();
  config->src_path = std::move(root);
  return config;
}

// Lines in every accepted form, and what they yield.
struct Accepted {
  string line;
  string method;
  // No path for forms that carry no file, such as the bracketed address form "[0x2a] *parse +92".
  optional<string> path;
  // No line number either when the line gives none or when its digits fall outside the 32-bit
  // range.
  optional<std::int32_t> lineno;
  optional<std::int32_t> column;
};

// gtest names a failing parameter through this, so non-UTF-8 and control bytes show up escaped
// instead of raw.
void PrintTo(const Accepted& c, std::ostream* out) { *out << Backtracer::quote(c.line); }

class ParseAcceptedLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseAcceptedLine, YieldsFrame) {
  const auto& c = GetParam();
  // The root "/app" does not shorten the path: "/app/src/a.cpp" is kept as written.
  const auto frame = Frame::Parser::parse(c.line, config_with_root("/app"));
  EXPECT_EQ(frame.method, c.method) << "line: " << Backtracer::quote(c.line);
  EXPECT_EQ(frame.path, c.path) << "line: " << Backtracer::quote(c.line);
  EXPECT_EQ(frame.lineno, c.lineno) << "line: " << Backtracer::quote(c.line);
  EXPECT_EQ(frame.column, c.column) << "line: " << Backtracer::quote(c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAcceptedLine,
    ::testing::Values(
        // File, line, column, method.
        Accepted{"src/server/server:120:5 in 'relay'", "relay", "src/server/server", 120, 5},
        Accepted{"lib/weir/src/weir/handlers/exception:27 in '*call' at 0x1f4c", "call",
                 "lib/weir/src/weir/handlers/exception", 27, nullopt},
        // The address is case-insensitive, the rest is not.
        Accepted{"/app/src/a.cpp:9 in 'ns::f(char const*) const' at 0xDEADbeef",
                 "ns::f(char const*) const", "/app/src/a.cpp", 9, nullopt},
        Accepted{"src/a.cpp in 'g'", "g", "src/a.cpp", nullopt, nullopt},
        // Only one leading "*" is dropped; a quote inside the method is kept.
        Accepted{"src/a:1 in '**twice'", "*twice", "src/a", 1, nullopt},
        Accepted{"src/a:1 in 'operator'()'", "operator'()", "src/a", 1, nullopt},
        // Out of the 32-bit range, or digits that are not ASCII: no number.
        Accepted{"src/a:2147483647 in 'max'", "max", "src/a", 2147483647, nullopt},
        Accepted{"src/a:2147483648 in 'over'", "over", "src/a", nullopt, nullopt},
        Accepted{"src/a:\u0663 in 'arabic'", "arabic", "src/a", nullopt, nullopt},
        // A generated procedure.
        Accepted{"~procProc(Int32)@src/y.cr:7 at 0x10", "~procProc(Int32)", "src/y.cr", 7, nullopt},
        Accepted{"~proc2@lib/x:12", "~proc2", "lib/x", 12, nullopt},
        // An address in brackets with an offset.
        Accepted{"[0x2a] *parse +92 (3 times)", "parse", nullopt, nullopt, nullopt},
        Accepted{"[0x7F00] libc.so.6 +1234", "libc.so.6", nullopt, nullopt, nullopt},
        // Anything else is the method; a final line break is not part of it.
        Accepted{"main", "main", nullopt, nullopt, nullopt},
        Accepted{"main\n", "main", nullopt, nullopt, nullopt},
        Accepted{"0x55aa", "0x55aa", nullopt, nullopt, nullopt},
        // A malformed address lets pattern 1 pass: the whole line becomes the method.
        Accepted{"src/a:1 in 'f' at 0xZZ", "src/a:1 in 'f' at 0xZZ", nullopt, nullopt, nullopt},
        // A procedure without its required line number is no procedure.
        Accepted{"~proc@src/y", "~proc@src/y", nullopt, nullopt, nullopt},
        Accepted{"caf\u00e9 \u2603", "caf\u00e9 \u2603", nullopt, nullopt, nullopt}));

class ParseRejectedLine : public ::testing::TestWithParam<string> {};

TEST_P(ParseRejectedLine, FailsWithQuotedLine) {
  const string line = GetParam();
  // Both entry points must agree: parse_opt reports the failure as an empty optional, parse as an
  // exception.
  EXPECT_FALSE(Frame::Parser::parse_opt(line, config_with_root("/app")).has_value());
  try {
    Frame::Parser::parse(line, config_with_root("/app"));
    // Reaching this point means parse accepted a line that parse_opt had rejected.
    ADD_FAILURE() << "no failure for " << Backtracer::quote(line);
  } catch (const std::invalid_argument& e) {
    // The message quotes the line, so blanks, line breaks and bad bytes are visible in it.
    EXPECT_EQ(string(e.what()), "Error parsing line: " + Backtracer::quote(line));
  }
  // One bad line spoils the whole backtrace, even among good ones.
  EXPECT_THROW(Backtracer::parse({"src/a:1 in 'ok'", line, "main"}, config_with_root("/app")),
               std::invalid_argument);
}

// Blank lines (including a no-break space and an ideographic space), embedded breaks, and "a\n\n"
// fail: only a single final break is stripped. Lines whose method ends up empty after the "*" is
// dropped also fail.
INSTANTIATE_TEST_SUITE_P(Table, ParseRejectedLine,
                         ::testing::Values("", "   ", "\t", "\u00a0\u3000", "a\nb", "a\n\n",
                                           // Taken by a pattern, with an empty method.
                                           "src/x:1 in ''", "src/x:1 in '*'", "[0x1]  +5",
                                           // Not UTF-8: no pattern matches.
                                           string("\xff\xfe main"), string("main \xc3"),
                                           string("src/a:1 in '\xed\xa0\x80'")));

TEST(Quote, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  EXPECT_EQ(Backtracer::quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\u0001\u007F")");
  // Bytes that are not valid UTF-8 become \xHH, while a valid multibyte character such as é passes
  // through unchanged.
  EXPECT_EQ(Backtracer::quote(string("\xff\xc3 \u00e9")), "\"\\xFF\\xC3 \u00e9\"");
  EXPECT_EQ(Backtracer::quote(""), "\"\"");
}

TEST(BacktraceParser, DefaultFilterDropsRuntimeFramesAndKeepsOrder) {
  const auto config = config_with_root("/app");
  // No filters are set here, so parsing falls back to a default filter. It drops the __cxa_throw,
  // _Unwind_Resume, std::__throw_out_of_range and Runtime::Backtrace constructor lines and keeps
  // "first" and "second" in their order.
  const auto trace = Backtracer::parse(
      {"[0x10] __cxa_throw +5", "src/a.cpp:3 in 'first'",
       "/usr/include/c++/12/x.h:1 in 'void std::__throw_out_of_range(char const*)'",
       "/app/lib/platform/src/backtrace.cpp:20 in 'Runtime::Backtrace::Backtrace()' at 0x1",
       "second", "[0x20] _Unwind_Resume +1"},
      config);
  ASSERT_EQ(trace.frames.size(), 2u);
  EXPECT_EQ(trace.frames[0].method, "first");
  EXPECT_EQ(trace.frames[1].method, "second");
  // After parsing, the configuration holds the default filter list, and that list has exactly one
  // entry.
  ASSERT_TRUE(config->line_filters.has_value());
  EXPECT_EQ(config->line_filters->size(), 1u);
}

TEST(BacktraceParser, FiltersRunInOrderAndStopAtTheFirstDrop) {
  const auto config = config_with_root("/app");
  int seen_by_last = 0;
  // The first filter drops "drop" and prefixes every other line. The second only counts the lines
  // that reach it.
  config->line_filters =
      std::vector<Backtracer::LineFilter>{[](const string& line) -> optional<string> {
                                            if (line == "drop") {
                                              return nullopt;
                                            }
                                            return "renamed_" + line;
                                          },
                                          [&](const string& line) -> optional<string> {
                                            ++seen_by_last;
                                            return line;
                                          }};
  // The two "drop" lines stop at the first filter, so the counter sees only "keep" and "", which
  // gives 2. The empty line would be rejected by the parser, but it arrives as "renamed_".
  const auto trace = Backtracer::parse({"drop", "keep", "", "drop"}, config);
  // The empty line was renamed before parsing, so it parses.
  ASSERT_EQ(trace.frames.size(), 2u);
  EXPECT_EQ(trace.frames[0].method, "renamed_keep");
  EXPECT_EQ(trace.frames[1].method, "renamed_");
  EXPECT_EQ(seen_by_last, 2);
}

TEST(BacktraceParser, EmptyFilterListKeepsEveryLineAndNoLinesGiveNoFrames) {
  const auto config = config_with_root("/app");
  // A list that is present but empty turns off the default filtering, so __cxa_throw survives as a
  // frame.
  config->line_filters = std::vector<Backtracer::LineFilter>{};
  const auto trace = Backtracer::parse({"[0x10] __cxa_throw +5"}, config);
  ASSERT_EQ(trace.frames.size(), 1u);
  EXPECT_EQ(trace.frames[0].method, "__cxa_throw");
  EXPECT_TRUE(Backtracer::parse({}, config).frames.empty());
  // A fresh configuration with no list gets the default, which drops __cxa_rethrow.
  EXPECT_TRUE(
      Backtracer::parse({"[0x1] __cxa_rethrow +0"}, config_with_root("/app")).frames.empty());
}

TEST(Configuration, GlobalIsOneInstanceRootedAtTheWorkingDirectory) {
  auto& first = Backtracer::configuration();
  EXPECT_EQ(&first, &Backtracer::configuration());
  // The global root is the working directory at the time of the call, and its context window is
  // five lines.
  EXPECT_EQ(first.src_path, std::filesystem::current_path().string());
  EXPECT_EQ(first.context_lines, 5);
  // The application pattern takes paths under src/ and refuses "lib/src/x".
  EXPECT_TRUE(first.app_dirs_pattern.matches("src/server/server.cpp"));
  EXPECT_FALSE(first.app_dirs_pattern.matches("lib/src/x"));
  // A frame parsed without a configuration takes the global one.
  const auto frame = Backtracer::parse({"main"}).frames.at(0);
  // A frame parsed without a configuration, and a frame built with only a method, both point at
  // the same global instance.
  EXPECT_EQ(&frame.configuration(), &first);
  EXPECT_EQ(&Frame("x").configuration(), &first);
}

struct PathCase {
  // The name also becomes the generated test name, through the lambda at the end of the
  // instantiation.
  std::string_view name;  // the case's test name
  optional<string> root;
  string path;
  optional<string> relative;
  // Expected module_name: the component after "lib/", but only when a further component follows
  // it.
  optional<string> module;
  // Expected result of under_src_path().
  bool under;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << Backtracer::quote(c.path) << " with "
       << (c.root ? "root " + Backtracer::quote(*c.root) : string("no root"));
}

class RelativePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePath, StaysInsideThePath) {
  const auto& c = GetParam();
  const Frame frame("m", c.path, 1, nullopt, config_with_root(c.root));
  EXPECT_EQ(frame.relative_path(), c.relative) << c.path;
  EXPECT_EQ(frame.module_name(), c.module) << c.path;
  EXPECT_EQ(frame.under_src_path(), c.under) << c.path;
}

// With root "/app", "/app/src/x" gives "src/x". A relative path is returned as given. "lib/weir"
// and "lib//x" give no module, the first for lack of a file below it and the second because the
// name is empty. Without a root, absolute paths have no relative form.
INSTANTIATE_TEST_SUITE_P(
    Table, RelativePath,
    ::testing::Values(
        PathCase{"BelowTheRoot", "/app", "/app/src/x", "src/x", nullopt, true},
        PathCase{"BelowARootEndingInASeparator", "/app/", "/app/src/x", "src/x", nullopt, true},
        PathCase{"OutsideTheRoot", "/app", "/srv/x", nullopt, nullopt, false},
        PathCase{"RelativeLibraryPath", "/app", "lib/radix/src/radix/tree",
                 "lib/radix/src/radix/tree", "radix", false},
        PathCase{"LibraryBelowTheRoot", "/app", "/app/lib/weir/src/weir/handlers/exception",
                 "lib/weir/src/weir/handlers/exception", "weir", true},
        PathCase{"LibraryFolderWithoutAFile", "/app", "lib/weir", "lib/weir", nullopt, false},
        PathCase{"EmptyLibraryName", "/app", "lib//x", "lib//x", nullopt, false},
        // Sharing the root's text without a separator after it is not being inside it.
        PathCase{"RootTextWithoutASeparator", "/app", "/app2/x", nullopt, nullopt, true},
        // The root itself, and the root with a bare separator, have no path below it.
        PathCase{"TheRootItself", "/app", "/app", nullopt, nullopt, true},
        PathCase{"TheRootWithASeparator", "/app", "/app/", nullopt, nullopt, true},
        PathCase{"TheRootWithoutItsSeparator", "/app/", "/app", nullopt, nullopt, false},
        PathCase{"BelowTheFilesystemRoot", "/", "/x/y", "x/y", nullopt, true},
        PathCase{"LibraryBelowTheFilesystemRoot", "/", "/lib/a/b", "lib/a/b", "a", true},
        PathCase{"AbsolutePathWithoutARoot", nullopt, "/app/src/x", nullopt, nullopt, false},
        PathCase{"RelativePathWithoutARoot", nullopt, "src/x", "src/x", nullopt, false}),
    [](const ::testing::TestParamInfo<PathCase>& test) { return string(test.param.name); });

TEST(RelativePath, NoPathGivesNothing) {
  // A frame without a path has no relative path and no module, and is not under the root.
  const Frame frame("m", nullopt, nullopt, nullopt, config_with_root("/app"));
  EXPECT_EQ(frame.relative_path(), nullopt);
  EXPECT_EQ(frame.module_name(), nullopt);
  EXPECT_FALSE(frame.under_src_path());
}

// A source file of numbered lines ("line 1" ...), removed at the end.
class SourceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from writing the
    // same file.
    path_ = std::filesystem::temp_directory_path() /
            ("backtracer_source_" + std::to_string(::getpid()) + ".txt");
    // The default file has ten lines ending in "\n". Tests may rewrite it with other counts or
    // endings.
    write(10, "\n");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  void write(int lines, const string& ending) {
    // Truncation lets each write replace the whole file. Binary mode keeps "\r\n" byte for byte.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= lines; ++i) {
      // The spaces around each line let the tests check that context keeps leading and trailing
      // blanks.
      out << "  line " << i << "  " << ending;
    }
  }

  Frame frame_at(optional<std::int32_t> lineno, optional<std::int32_t> context_lines = 5) {
    // Root "/" puts the absolute temporary path under the root.
    auto config = config_with_root("/");
    // Pass nullopt or a count of zero or less to check the cases where no window can be built.
    config->context_lines = context_lines;
    return Frame("m", path_.string(), lineno, nullopt, config);
  }

  static std::vector<string> numbered(int from, int to) {
    std::vector<string> out;
    for (int i = from; i <= to; ++i) {
      // The expected text carries no line ending: context lines are compared after the ending is
      // stripped.
      out.push_back("  line " + std::to_string(i) + "  ");
    }
    return out;
  }

  std::filesystem::path path_;
};

TEST_F(SourceFile, WindowAtTheStartOfTheFile) {
  const auto context = frame_at(3).context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->lineno, 3);
  EXPECT_EQ(context->pre_context, numbered(1, 2));
  EXPECT_EQ(context->context_line, "  line 3  ");
  EXPECT_EQ(context->post_context, numbered(4, 8));
  const auto lines = context->to_h();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.begin()->first, 1);
  EXPECT_EQ(lines.rbegin()->first, 8);
  EXPECT_EQ(lines.at(3), "  line 3  ");

  const auto first = frame_at(1).context();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->pre_context.empty());
  EXPECT_EQ(first->to_h().begin()->first, 1);
}

TEST_F(SourceFile, WindowAtTheEndOfTheFileWithCarriageReturns) {
  // The "\r" of each ending is stripped along with the "\n", as context_line shows.
  write(10, "\r\n");
  const auto context = frame_at(10).context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->pre_context, numbered(5, 9));
  EXPECT_EQ(context->context_line, "  line 10  ");
  EXPECT_TRUE(context->post_context.empty());
  const auto lines = context->to_h();
  EXPECT_EQ(lines.begin()->first, 5);
  EXPECT_EQ(lines.rbegin()->first, 10);

  const auto near_end = frame_at(8, 3).context();
  ASSERT_TRUE(near_end.has_value());
  EXPECT_EQ(near_end->pre_context, numbered(5, 7));
  EXPECT_EQ(near_end->post_context, numbered(9, 10));
}

TEST_F(SourceFile, NoContextWithoutLineCountOrReadableFile) {
  // No context is given when the count is zero, negative or absent, when the line is absent, zero
  // or negative, or, below, when the sum of line and count would overflow.
  EXPECT_FALSE(frame_at(3, 0).context());
  EXPECT_FALSE(frame_at(3, -1).context());
  EXPECT_FALSE(frame_at(3, nullopt).context());
  EXPECT_FALSE(frame_at(nullopt).context());
  EXPECT_FALSE(frame_at(0).context());
  EXPECT_FALSE(frame_at(-4).context());
  // Near the top of the 32-bit range the window arithmetic must not wrap.
  EXPECT_FALSE(
      frame_at(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max())
          .context());
  // A missing path, a file that does not exist and a directory also give no context.
  EXPECT_FALSE(Frame("m", nullopt, 3, nullopt, config_with_root("/")).context());
  EXPECT_FALSE(Frame("m", "/nonexistent/file", 3, nullopt, config_with_root("/")).context());
  EXPECT_FALSE(
      Frame("m", path_.parent_path().string(), 1, nullopt, config_with_root("/")).context());
  // A frame parsed from a line with an out-of-range number has no line and so no context.
  const auto parsed =
      Frame::Parser::parse(path_.string() + ":2147483648 in 'm'", config_with_root("/"));
  EXPECT_FALSE(parsed.lineno.has_value());
  EXPECT_FALSE(parsed.context().has_value());
}

TEST_F(SourceFile, ContextIsCachedPerCountAndAMissOnlyUntilFound) {
  auto beyond = frame_at(12);
  EXPECT_FALSE(beyond.context());
  write(12, "\n");
  // The miss was not cached: asking again reads the grown file.
  const auto found = beyond.context();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->context_line, "  line 12  ");

  auto frame = frame_at(3);
  // The copy is taken before any lookup, yet it still shares the cache that the original fills.
  const Frame copy = frame;
  ASSERT_TRUE(frame.context());
  // The file is deleted, so a result now proves that no read happened.
  std::filesystem::remove(path_);
  // Copies share the cache; the file is not read again for the same count.
  const auto cached = copy.context();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->context_line, "  line 3  ");
  // One entry, for the count 5.
  EXPECT_EQ(copy.context_cache->size(), 1u);
  // Another count is another entry, and needs the file.
  frame.configuration().context_lines = 2;
  EXPECT_FALSE(frame.context());
}

}  // namespace
