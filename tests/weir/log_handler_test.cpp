/*
 * Tests the Weir logging handler. It runs the rest of the chain and then writes one line: status,
 * method, path with its query, and elapsed time. It also tests elapsed_text, which formats
 * durations in milliseconds or microseconds with up to two decimals. Next stands in for the
 * following handler; it can set a status, wait on a timer, or throw. The cases cover a measured
 * time that includes Next's wait, a handler with no next that logs 404, a failure that propagates
 * with no line logged, and severities above Info that hide the line.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log_lines.hpp"
#include "platform/http/context.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "run_co.hpp"
#include "stdout_capture.hpp"
#include "weir/handlers/log.hpp"

namespace {

using testing_support::run_co;
using testing_support::StdoutCapture;

struct ElapsedCase {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  std::string_view expected;
};

void PrintTo(const ElapsedCase& c, std::ostream* out) {
  *out << c.seconds << " s " << c.nanoseconds << " ns";
}

class ElapsedText : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedText, Reads) {
  const auto& [seconds, nanoseconds, expected] = GetParam();
  // Each case is checked twice, once as separate seconds and nanoseconds and once as one chrono
  // duration, so both overloads must give the same text.
  EXPECT_EQ(Weir::Handlers::Log::elapsed_text(seconds, nanoseconds), expected)
      << seconds << " s " << nanoseconds << " ns";
  EXPECT_EQ(Weir::Handlers::Log::elapsed_text(std::chrono::seconds(seconds) +
                                              std::chrono::nanoseconds(nanoseconds)),
            expected)
      << "as one duration: " << seconds << " s " << nanoseconds << " ns";
}

// Milliseconds are used from 1 ms upwards with no switch to seconds. For example, {2, 500'000'000}
// is 2500 ms exactly and prints "2500.0ms", and one hour prints "3600000.0ms". Below 1 ms the
// value is in microseconds, so {0, 250'000} gives "250.0µs".
INSTANTIATE_TEST_SUITE_P(
    Table, ElapsedText,
    ::testing::Values(
        // Whole values get ".0"; below 1 ms the unit is the micro sign and "s".
        ElapsedCase{0, 3'000'000, "3.0ms"}, ElapsedCase{0, 12'345'678, "12.35ms"},
        ElapsedCase{0, 250'000, "250.0\u00B5s"}, ElapsedCase{0, 0, "0.0\u00B5s"},
        ElapsedCase{0, 1'000'000, "1.0ms"}, ElapsedCase{1, 0, "1000.0ms"},
        ElapsedCase{2, 500'000'000, "2500.0ms"}, ElapsedCase{3600, 0, "3600000.0ms"},
        ElapsedCase{1, 5'000'000, "1005.0ms"}, ElapsedCase{0, 999'990'000, "999.99ms"},
        // Ties go to the even neighbour: 112.5 -> 112, 267.5 -> 268, 0.5 -> 0, 2.5 -> 2.
        ElapsedCase{0, 1'125'000, "1.12ms"}, ElapsedCase{0, 2'675'000, "2.68ms"},
        ElapsedCase{0, 100'005'000, "100.0ms"}, ElapsedCase{0, 5, "0.0\u00B5s"},
        ElapsedCase{0, 15, "0.02\u00B5s"}, ElapsedCase{0, 25, "0.02\u00B5s"},
        // Products just below a half (100.49999999999999) round down.
        ElapsedCase{0, 1'005'000, "1.0ms"}, ElapsedCase{0, 1'015'000, "1.01ms"},
        ElapsedCase{0, 1'234'565, "1.23ms"},
        // Still below 1 ms, so microseconds, even where the rounding reaches 1000.
        ElapsedCase{0, 999'996, "1000.0\u00B5s"}, ElapsedCase{0, 999'995, "1000.0\u00B5s"},
        ElapsedCase{0, 999'999, "1000.0\u00B5s"}, ElapsedCase{0, 999'994, "999.99\u00B5s"},
        ElapsedCase{0, 1, "0.0\u00B5s"}, ElapsedCase{0, 10, "0.01\u00B5s"},
        ElapsedCase{0, 125, "0.12\u00B5s"}, ElapsedCase{0, 135, "0.14\u00B5s"}));

// The next handler of the chain: sets a status, may wait, may fail.
class Next : public HTTP::Handler {
 public:
  int status = 0;
  std::chrono::milliseconds wait{0};
  bool fail = false;
  int calls = 0;

  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    ++calls;
    if (wait.count() > 0) {
      // The timer suspends this coroutine, so the logging handler's measured time must cover the
      // wait.
      boost::asio::steady_timer timer(Runtime::context(), wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (fail) {
      throw std::runtime_error("chain failed");
    }
    // A status of 0 leaves the response's status untouched.
    if (status != 0) {
      context.response.set_status(status);
    }
  }
};

// Fills the three request fields the log line reads. An empty query produces no "?" in the logged
// resource, as in "404 GET /missing ".
void set_request(HTTP::Context& context, std::string method, std::string path,
                 std::string query = {}) {
  context.request.method = std::move(method);
  context.request.path = std::move(path);
  context.request.query = std::move(query);
}

TEST(LogHandler, LogsStatusMethodResourceAndTimeOfTheRestOfTheChain) {
  Weir::Handlers::Log handler;
  Next next;
  next.status = 201;
  next.wait = std::chrono::milliseconds(30);
  handler.set_next(&next);
  HTTP::Context context;
  set_request(context, "POST", "/files/a.txt", "x=1");

  StdoutCapture capture;
  run_co([&]() -> boost::asio::awaitable<void> { co_await handler.call(context); });
  const auto lines = testing_support::log_messages(capture.text());

  EXPECT_EQ(next.calls, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The prefix is the status, the method, and the path joined to the query with "?", then a space
  // before the elapsed text.
  const std::string prefix = "201 POST /files/a.txt?x=1 ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  const std::string elapsed = lines[0].substr(prefix.size());
  EXPECT_TRUE(testing_support::is_elapsed_text(elapsed)) << elapsed;
  // The wait of the next handler is inside the measured time.
  ASSERT_TRUE(elapsed.ends_with("ms")) << elapsed;
  // std::stod reads only the leading number, so "31.42ms" gives 31.42. With a 30 ms wait, that
  // number must be at least 30.
  EXPECT_GE(std::stod(elapsed), 30.0) << elapsed;
}

TEST(LogHandler, LastInTheChainLogsTheNotFoundAnswer) {
  Weir::Handlers::Log handler;
  HTTP::Context context;
  set_request(context, "GET", "/missing");

  StdoutCapture capture;
  run_co([&]() -> boost::asio::awaitable<void> { co_await handler.call(context); });
  const auto lines = testing_support::log_messages(capture.text());

  // With no next handler set, the response ends with status 404, and that status is the one
  // logged.
  EXPECT_EQ(context.response.status(), 404);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("404 GET /missing ")) << lines[0];
  // 17 is the length of "404 GET /missing ", so the substring is the elapsed text alone.
  EXPECT_TRUE(testing_support::is_elapsed_text(lines[0].substr(17))) << lines[0];
}

TEST(LogHandler, FailedChainPropagatesAndLogsNothing) {
  Weir::Handlers::Log handler;
  Next next;
  next.fail = true;
  handler.set_next(&next);
  HTTP::Context context;
  set_request(context, "GET", "/boom");

  StdoutCapture capture;
  bool propagated = false;
  run_co([&]() -> boost::asio::awaitable<void> {
    try {
      co_await handler.call(context);
    } catch (const std::runtime_error& failure) {
      propagated = std::string_view(failure.what()) == "chain failed";
    }
    // Logging a marker after the failure shows that the capture works. The missing handler line
    // therefore means nothing was logged, not that nothing was captured.
    co_await Log::top().info("marker");
  });
  const auto lines = testing_support::log_messages(capture.text());

  EXPECT_TRUE(propagated);
  EXPECT_EQ(lines, std::vector<std::string>{"marker"});
}

TEST(LogHandler, AboveInfoPassesRequestsThroughSilently) {
  // At Warn the Info line is hidden but the Fatal marker still appears; at None both are hidden.
  // At either level Next runs once and its 202 stays on the response.
  for (auto level : {Log::Severity::Warn, Log::Severity::None}) {
    Weir::Handlers::Log handler;
    Next next;
    next.status = 202;
    handler.set_next(&next);
    HTTP::Context context;
    set_request(context, "GET", "/quiet");

    StdoutCapture capture(level);
    run_co([&]() -> boost::asio::awaitable<void> {
      co_await handler.call(context);
      co_await Log::top().log(Log::Severity::Fatal, "marker");
    });
    const auto lines = testing_support::log_messages(capture.text());

    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(context.response.status(), 202);
    const auto expected = level == Log::Severity::None ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"marker"};
    EXPECT_EQ(lines, expected) << Log::name_of(level);
  }
}

}  // namespace
