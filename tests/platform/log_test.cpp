/*
 * Checks the log line format, the severity filter, the bounded entry queue and the draining of
 * queued entries at exit. format_line is checked as a pure function against a table of cases. The
 * filter is probed through Logger::enabled after each Log::setup. The queue and exit tests run
 * loggers inside coroutines and read back standard output, either captured or redirected to a
 * file. Tests that change the level set it back to Info so later tests start from that level.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "run_co.hpp"

namespace asio = boost::asio;

namespace {

// Microseconds since the Unix epoch; the fraction 123456 fills all six sub-second digits, so a
// dropped or misplaced digit shows in the expected lines.
constexpr std::int64_t T = 1'700'000'000'123'456;  // 2023-11-14T22:13:20.123456Z

// One row of the format table: the arguments handed to format_line and the exact line it must
// return, with no trailing line break.
struct LineCase {
  std::string_view label;
  std::int64_t time_us;
  Log::Severity severity;
  std::string_view source;
  std::string_view message;
  Log::Data data;
  std::string_view expected;
};
// Prints only the label, so gtest names a failing row by it instead of dumping every field.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class FormatLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLine, MatchesTheLogLineConvention) {
  const auto& c = GetParam();
  EXPECT_EQ(Log::format_line(c.time_us, c.severity, c.source, c.message, c.data), c.expected);
}

using S = Log::Severity;

INSTANTIATE_TEST_SUITE_P(
    Table, FormatLine,
    ::testing::Values(
        LineCase{"epoch",
                 0,
                 S::Info,
                 "",
                 "Stopping",
                 {},
                 "1970-01-01T00:00:00.000000Z   INFO - Stopping"},
        LineCase{"trace", T, S::Trace, "", "m", {}, "2023-11-14T22:13:20.123456Z  TRACE - m"},
        LineCase{"debug", T, S::Debug, "", "m", {}, "2023-11-14T22:13:20.123456Z  DEBUG - m"},
        LineCase{"notice", T, S::Notice, "", "m", {}, "2023-11-14T22:13:20.123456Z NOTICE - m"},
        LineCase{"warn", T, S::Warn, "", "m", {}, "2023-11-14T22:13:20.123456Z   WARN - m"},
        LineCase{"fatal", T, S::Fatal, "", "m", {}, "2023-11-14T22:13:20.123456Z  FATAL - m"},
        LineCase{"source",
                 T + 1,
                 S::Error,
                 "http.server",
                 "Unhandled exception on HTTP::Handler",
                 {},
                 "2023-11-14T22:13:20.123457Z  ERROR - http.server: Unhandled exception on "
                 "HTTP::Handler"},
        LineCase{"one_item",
                 999'999,
                 S::Info,
                 "",
                 "Connection opened",
                 {{"name", "tolv-1a2b"}},
                 "1970-01-01T00:00:00.999999Z   INFO - Connection opened -- name: \"tolv-1a2b\""},
        LineCase{"escapes",
                 T,
                 S::Info,
                 "",
                 "m",
                 {{"a", "q\"b\\s"},
                  {"b", "n\nt\tr\rb\bf\f"},
                  {"c", std::string("\x01\x1f\x7f", 3)},
                  {"d", "ünï"}},
                 "2023-11-14T22:13:20.123456Z   INFO - m -- a: \"q\\\"b\\\\s\", "
                 "b: \"n\\nt\\tr\\rb\\bf\\f\", c: \"\\u0001\\u001f\\u007f\", d: \"ünï\""},
        LineCase{"empty_value",
                 T,
                 S::Info,
                 "src",
                 "m",
                 {{"k", ""}},
                 "2023-11-14T22:13:20.123456Z   INFO - src: m -- k: \"\""},
        LineCase{
            "before_epoch", -1, S::Info, "", "m", {}, "1969-12-31T23:59:59.999999Z   INFO - m"}));

// With a failure attached, the line gains a line break, then the failure's message with its class
// name in parentheses; the data still ends the first line.
TEST(FormatLine, AttachedFailureFollowsOnItsOwnLine) {
  const auto failure = std::make_exception_ptr(std::runtime_error("channel not found"));
  EXPECT_EQ(Log::format_line(0, S::Error, "", "Failed", {{"name", "x"}}, failure),
            "1970-01-01T00:00:00.000000Z  ERROR - Failed -- name: \"x\"\n"
            "channel not found (std::runtime_error)");
}

// Every level lets through its own severity and those above it. None is never reported as enabled,
// even at Trace, so at None nothing is written.
TEST(Enabled, DropsBelowTheLevelAndEverythingAtNone) {
  struct Case {
    S level;
    std::vector<S> written;
  };
  const std::vector<Case> cases{
      {S::Trace, {S::Trace, S::Debug, S::Info, S::Notice, S::Warn, S::Error, S::Fatal}},
      {S::Info, {S::Info, S::Notice, S::Warn, S::Error, S::Fatal}},
      {S::Fatal, {S::Fatal}},
      {S::None, {}},
  };
  // Built once for all cases, so the test relies on enabled reading the level from the latest
  // Log::setup rather than one fixed at construction.
  const Log::Logger logger("probe");
  for (const auto& c : cases) {
    Log::setup(c.level);
    std::vector<S> written;
    // Walks every enumerator from 0 up to and including None, which relies on Severity's values
    // running contiguously in that order.
    for (int i = 0; i <= static_cast<int>(S::None); ++i) {
      if (logger.enabled(static_cast<S>(i))) {
        written.push_back(static_cast<S>(i));
      }
    }
    EXPECT_EQ(written, c.written) << "level " << Log::name_of(c.level);
  }
  // Puts back the Info level the other tests expect, since setup changes state the whole test
  // binary shares.
  Log::setup(S::Info);
}

// Counts line breaks, which equals the number of entries as long as each entry is one line ending
// in one break.
std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The 2049th entry waits until the writer has made room: when it returns, the first 2048 are
// already on standard output and it is not.
TEST(Queue, ProducerWaitsWhileFull) {
  // Starts from Info whatever an earlier test left, so every info entry counts toward the queue.
  Log::setup(S::Info);
  ::testing::internal::CaptureStdout();
  std::string written;
  // Standard output is read inside the coroutine right after the 2049th entry returns, so the
  // check sees what was written at that moment, not after the writer drains the rest.
  testing_support::run_co([&]() -> asio::awaitable<void> {
    const Log::Logger logger("queue");
    for (int i = 0; i < 2048; ++i) {
      // Named first: g++ 12 mishandles braced temporaries inside co_await.
      Log::Data data{{"i", std::to_string(i)}};
      co_await logger.info("entry", std::move(data));
    }
    std::string last = "after room was made";
    co_await logger.warn(std::move(last));
    written = ::testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(count_lines(written), 2048u);
  // The last of the 2048 queued entries is already out when the waiting producer resumes.
  EXPECT_NE(written.find("INFO - queue: entry -- i: \"2047\"\n"), std::string::npos);
  EXPECT_EQ(written.find("after room was made"), std::string::npos);
  Log::setup(S::Info);
}

// Entries queued right before the exit, with no wait for the writer, are all written; so is
// one left in a set-up that a later set-up replaced.
TEST(ExitDeathTest, WritesEveryQueuedEntry) {
  // The threadsafe style runs the child as a fresh run of the test binary whose parent is this
  // process. That is why the child names the file by getppid and the parent reads it back by
  // getpid.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto path = [](pid_t parent) {
    return ::testing::TempDir() + "log_exit_drain." + std::to_string(parent);
  };
  EXPECT_EXIT(
      {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): stdout itself, sent to the file
        if (!std::freopen(path(getppid()).c_str(), "w", stdout)) {
          // Exit code 2 marks a failed redirect, distinct from the 0 the test expects.
          std::_Exit(2);
        }
        Log::setup(S::Info);
        auto body = []() -> asio::awaitable<void> {
          // Queued under the first set-up; it must still come out after the next set-up replaces
          // that one.
          std::string first = "before the second set-up";
          co_await Log::top().info(std::move(first));
          Log::setup(S::Info);
          // 2048 entries, as many as the queue held in the previous test, each through a fresh
          // Logger, queued just before Runtime::exit.
          for (int i = 0; i < 2048; ++i) {
            const Log::Logger logger("drain");
            co_await logger.info("entry " + std::to_string(i));
          }
          // Exits with 0 while entries may still be queued; the file check below shows that exit
          // writes them all.
          Runtime::exit(0);
        };
        asio::co_spawn(Runtime::context(), body, asio::detached);
        Runtime::run();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  // Read only after the child has exited, so the file holds everything the child wrote.
  std::ifstream file(path(getpid()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  std::remove(path(getpid()).c_str());
  // One line from before the second set-up plus the 2048 drain entries.
  ASSERT_EQ(lines.size(), 2049u);
  EXPECT_TRUE(lines.front().ends_with("   INFO - before the second set-up")) << lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Entries must appear in queue order: line i holds entry i - 1.
    ASSERT_TRUE(lines[i].ends_with("   INFO - drain: entry " + std::to_string(i - 1))) << lines[i];
  }
}

}  // namespace
