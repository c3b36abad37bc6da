/*
 * Checks the two pipes that set a gateway context's tunnel name. HostNamePipe takes the Host text
 * up to its first dot. SocketNamePipe keeps a name that is already set, or draws a new one. Each
 * test runs the pipe's coroutine to its end with run_co while stdout is captured at Trace, then
 * compares the name and the exact log lines.
 */
#include "server/pipes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "run_co.hpp"
#include "server/gateway_context.hpp"
#include "shown.hpp"
#include "stdout_capture.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::shown;

struct HostCase {
  std::vector<std::string> hosts;  // one per Host line
  std::string name;
};

// gtest finds this through argument-dependent lookup and prints the Host lines when a row fails.
void PrintTo(const HostCase& c, std::ostream* os) { *os << shown(c.hosts); }

class HostName : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostName, IsTheFirstLabelAsSent) {
  const auto& c = GetParam();
  HostNamePipe pipe;
  GatewayContext context;
  // Each entry becomes a separate Host header line, so the rows with several lines test the joined
  // reading.
  for (const auto& host : c.hosts) {
    context.request.headers.add("Host", host);
  }
  testing_support::StdoutCapture capture(Log::Severity::Trace);
  testing_support::run_co([&]() -> asio::awaitable<void> { co_await pipe.call(context); });
  EXPECT_EQ(context.name(), c.name);
  // Exactly one trace line is expected per call, even when the name comes out empty.
  EXPECT_EQ(testing_support::log_messages(capture.text()),
            std::vector<std::string>{"Set name from Host header -- name: " + shown(c.name)});
}

// A worked row: "one:80" and "tolv-bbbb.two" join to "one:80,tolv-bbbb.two", and cutting at the
// first dot gives "one:80,tolv-bbbb"; with no dot, as in "localhost:8080", the whole text is the
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, HostName,
    ::testing::Values(HostCase{{"tolv-1a2b.example.com"}, "tolv-1a2b"},
                      HostCase{{"localhost:8080"}, "localhost:8080"},
                      HostCase{{"TOLV-1A2B.localhost"}, "TOLV-1A2B"}, HostCase{{""}, ""},
                      HostCase{{".example.com"}, ""},
                      // Several lines are read joined with ",".
                      HostCase{{"tolv-aaaa.one", "tolv-bbbb.two"}, "tolv-aaaa"},
                      HostCase{{"one:80", "tolv-bbbb.two"}, "one:80,tolv-bbbb"}));

TEST(SocketName, DrawsANameOnlyWhenNoneIsSetAndTracesEither) {
  SocketNamePipe pipe;
  // Runs once with no name set and once with one, each time on a fresh context.
  for (const std::optional<std::string>& given :
       {std::optional<std::string>{}, std::optional<std::string>{"tolv-beef"}}) {
    GatewayContext context;
    if (given) {
      context.set_name(*given);
    }
    testing_support::StdoutCapture capture(Log::Severity::Trace);
    testing_support::run_co([&]() -> asio::awaitable<void> { co_await pipe.call(context); });
    ASSERT_TRUE(context.has_name());
    // For a drawn name, only its presence is checked here; its form is tested below.
    if (given) {
      EXPECT_EQ(context.name(), *given);
    }
    // Both paths log the same message, carrying whichever name the context ends up holding.
    EXPECT_EQ(testing_support::log_messages(capture.text()),
              std::vector<std::string>{"Set name from context -- name: " + shown(context.name())});
  }
}

TEST(SocketName, EveryDrawIsTolvAndFourLowercaseHexDigits) {
  for (int i = 0; i < 1000; ++i) {
    const std::string name = SocketNamePipe::draw_name();
    // 9 characters is "tolv-" (5) plus four digits; find_first_not_of from offset 5 rejects any
    // uppercase or non-hex character.
    ASSERT_EQ(name.size(), 9u) << name;
    EXPECT_EQ(name.substr(0, 5), "tolv-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos) << name;
  }
}

}  // namespace
