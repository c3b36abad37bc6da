/*
 * Tests how the runtime reports failures and runs tasks, signal handlers and exit hooks. A spawned
 * coroutine that fails is described on standard error with an escaped headline, the exception's
 * class name and any backtrace frames. The frames come from a capture and print pair installed
 * through Runtime::Backtrace::install. run_ready restarts and polls the current context, so queued
 * work runs without blocking. Runtime::context follows the innermost ContextScope, while process
 * tasks go to the process context.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/backtrace.hpp"
#include "run_co.hpp"
#include "waits.hpp"

namespace asio = boost::asio;

namespace probe {
// An exception with no name of its own, so its demangled type serves as its class name.
struct Oops : std::runtime_error {
  Oops() : std::runtime_error("oops") {}
};
// Overrides class_name, which reports use instead of the C++ type name.
struct Tagged : std::runtime_error, Runtime::Named {
  Tagged() : std::runtime_error("not found") {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::NotFound"; }
};
// Carries Runtime::Backtrace, so reports add frames from the installed printer; the line break in
// its message checks escaping.
struct Traced : std::runtime_error, Runtime::Backtrace {
  Traced() : std::runtime_error("bad\nnews") {}
};
// A second traced type, used for the headline-plus-frames form of failure_report.
struct BindFailed : std::runtime_error, Runtime::Backtrace {
  BindFailed() : std::runtime_error("Could not bind to '127.0.0.1:1': Permission denied") {}
};
}  // namespace probe

namespace {

// An io_context that ran out of work stays stopped until restarted, and poll on a stopped context
// runs nothing. poll then runs only the handlers already ready and returns without blocking.
void run_ready() {
  auto& io = Runtime::context();
  if (io.stopped()) {
    io.restart();
  }
  io.poll();
}

// A spawned failure: fail runs inside the task, name goes to spawn, and report is the exact
// standard-error text, empty when nothing is written.
struct SpawnCase {
  std::string_view label;
  std::function<void()> fail;
  std::string_view name;
  std::string_view report;
};
void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.label; }

class SpawnReport : public ::testing::TestWithParam<SpawnCase> {};

// The awaitable does not start until the spawned task resumes it, so fail throws inside the task,
// not during this call.
asio::awaitable<void> failing(std::function<void()> fail) {
  fail();
  co_return;
}

TEST_P(SpawnReport, WritesEscapedFailureOnStandardError) {
  const auto& param = GetParam();
  ::testing::internal::CaptureStderr();
  Runtime::spawn(failing(param.fail), std::string(param.name));
  run_ready();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), param.report);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpawnReport,
    ::testing::Values(
        SpawnCase{"plain", [] { throw std::runtime_error("boom"); }, "relay",
                  "Unhandled exception in spawn(relay): boom (std::runtime_error)\n"},
        SpawnCase{"named", [] { throw probe::Tagged(); }, "",
                  "Unhandled exception in spawn(): not found (Weir::Exceptions::NotFound)\n"},
        SpawnCase{"line_break", [] { throw std::runtime_error("two\nlines\x01"); }, "x\ny",
                  "Unhandled exception in spawn(x\\ny): two\\nlines\\u0001 (std::runtime_error)\n"},
        SpawnCase{"io_failure",
                  [] {
                    throw boost::system::system_error(
                        make_error_code(boost::asio::error::connection_reset));
                  },
                  "conn", ""},
        SpawnCase{"returns", [] {}, "ok", ""}));

// Backtrace support that takes two frames and prints them with `print`, installed while alive:
// a test that fails midway still leaves the next one with none.
class FakeBacktrace {
 public:
  // The capture always yields addresses 1 and 2, so the frame text depends only on print.
  explicit FakeBacktrace(Runtime::Backtrace::Print print) {
    Runtime::Backtrace::install(
        [](std::vector<std::uintptr_t>& addresses) {
          addresses = {1, 2};
        },
        print);
  }
  // Installing null functions removes the fake, so a test that fails midway cannot leak it into
  // later tests.
  ~FakeBacktrace() { Runtime::Backtrace::install(nullptr, nullptr); }
  // Not copyable, so a single destructor does the uninstalling.
  FakeBacktrace(const FakeBacktrace&) = delete;
  FakeBacktrace& operator=(const FakeBacktrace&) = delete;
};

// Frames are printed as they are, one line each, after the escaped headline.
TEST(SpawnReportFrames, FollowTheHeadlineOnLinesOfTheirOwn) {
  const FakeBacktrace fake([](const std::vector<std::uintptr_t>&, const std::type_info&) {
    return std::vector<std::string>{"relay at relay.cpp:10", "serve at server.cpp:20"};
  });
  ::testing::internal::CaptureStderr();
  Runtime::spawn(failing([] { throw probe::Traced(); }), "relay");
  run_ready();
  const std::string report = ::testing::internal::GetCapturedStderr();
  // Each frame is prefixed with two spaces and "from " and is not escaped, unlike the headline.
  EXPECT_EQ(report,
            "Unhandled exception in spawn(relay): bad\\nnews "
            "(probe::Traced)\n"
            "  from relay at relay.cpp:10\n"
            "  from serve at server.cpp:20\n");
}

// class_name_of prefers a Named override and otherwise gives the demangled type name.
TEST(ClassName, NamedOwnNameElseDemangledType) {
  EXPECT_EQ(Runtime::class_name_of(std::runtime_error("x")), "std::runtime_error");
  EXPECT_EQ(Runtime::class_name_of(probe::Oops()), "probe::Oops");
  EXPECT_EQ(Runtime::class_name_of(probe::Tagged()), "Weir::Exceptions::NotFound");
}

// A thrown value that is not an exception reads as "unknown failure" with its type; a null pointer
// gives an empty string.
TEST(Describe, MessageAndClass) {
  EXPECT_EQ(Runtime::describe(std::make_exception_ptr(probe::Oops())), "oops (probe::Oops)");
  EXPECT_EQ(Runtime::describe(std::make_exception_ptr(42)), "unknown failure (int)");
  EXPECT_EQ(Runtime::describe(nullptr), "");
}

// Frames are printed only for exceptions carrying Runtime::Backtrace: even with the fake
// installed, the invalid_argument and int reports have just the headline.
TEST(FailureReport, HeadlineThenOneLinePerFrame) {
  const FakeBacktrace fake([](const std::vector<std::uintptr_t>&, const std::type_info&) {
    return std::vector<std::string>{"bind_tcp at http_bind.cpp:40", "program_main"};
  });
  const std::string traced = Runtime::failure_report(std::make_exception_ptr(probe::BindFailed()));
  const std::string plain = Runtime::failure_report(
      std::make_exception_ptr(std::invalid_argument("Invalid Int32: '-h'")));
  const std::string unknown = Runtime::failure_report(std::make_exception_ptr(42));

  EXPECT_EQ(traced,
            "Unhandled exception: Could not bind to '127.0.0.1:1': Permission denied "
            "(probe::BindFailed)\n"
            "  from bind_tcp at http_bind.cpp:40\n"
            "  from program_main\n");
  EXPECT_EQ(plain, "Unhandled exception: Invalid Int32: '-h' (std::invalid_argument)\n");
  EXPECT_EQ(unknown, "Unhandled exception: unknown failure (int)\n");
}

// A delivered signal is handled at the next wait, in a task, by the handler in force then.
TEST(Trap, HandlerInForceAtDispatchRunsInATask) {
  std::vector<std::string> calls;
  std::array<testing_support::Event, 2> handled;  // the first call, the second
  // Records each call and sets the matching event for the first two, so the coroutine can wait for
  // each delivery in turn.
  const auto note = [&](std::string call) {
    calls.push_back(std::move(call));
    if (calls.size() <= handled.size()) {
      handled[calls.size() - 1].set();
    }
  };
  testing_support::run_co([&]() -> asio::awaitable<void> {
    Runtime::trap(SIGUSR1, [&](int signo) { note("first " + std::to_string(signo)); });
    // raise only queues the signal; the handler runs later, in a task on the loop.
    std::raise(SIGUSR1);
    EXPECT_TRUE(calls.empty()) << "the handler ran inside raise";
    // Replaces the handler before the signal is dispatched; the expected calls show that the first
    // handler never runs.
    Runtime::trap(SIGUSR1, [&](int) { note("second"); });
    co_await handled[0].wait();
    EXPECT_EQ(calls, std::vector<std::string>{"second"});

    // Trapped again: a later signal still reaches the newest handler.
    std::raise(SIGUSR1);
    co_await handled[1].wait();
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "second"}));
  });
}

TEST(ContextScope, TasksStartOnTheInnermostScopedLoopAndTheProcessTasksOnTheProcessLoop) {
  asio::io_context outer(1);
  asio::io_context inner(1);
  std::vector<std::string> ran;
  auto note = [&](std::string name) -> asio::awaitable<void> {
    ran.push_back(std::move(name));
    co_return;
  };
  {
    const Runtime::ContextScope first(outer);
    EXPECT_EQ(&Runtime::context(), &outer);
    {
      const Runtime::ContextScope second(inner);
      EXPECT_EQ(&Runtime::context(), &inner);
      // Goes to inner, the innermost scope at the time of the call, even though inner is polled
      // only after both scopes have ended.
      Runtime::spawn(note("task"));
      // Goes to the process context whatever scopes are active.
      Runtime::spawn_process_task(note("process task"), "process task");
    }
    EXPECT_EQ(&Runtime::context(), &outer);
  }
  // With no scope left, context falls back to the process context.
  EXPECT_EQ(&Runtime::context(), &Runtime::process_context());
  // Nothing ran on outer, since both tasks were spawned while inner was the innermost scope.
  outer.poll();
  EXPECT_TRUE(ran.empty());
  run_ready();
  EXPECT_EQ(ran, std::vector<std::string>{"process task"});
  inner.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"process task", "task"}));
}

// Hooks run in the order they were added, including one added by a running hook, and the process
// then exits with the given code; the anchored pattern requires exactly the three lines.
TEST(ExitDeathTest, RunsHooksInOrderIncludingOnesAddedByHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime::at_exit([] { std::fputs("one\n", stderr); });
        Runtime::at_exit([] {
          std::fputs("two\n", stderr);
          Runtime::at_exit([] { std::fputs("three\n", stderr); });
        });
        Runtime::exit(3);
      },
      ::testing::ExitedWithCode(3), "^one\ntwo\nthree\n$");
}

}  // namespace
