#include "backtracer/capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "backtracer/backtracer.hpp"
#include "caught.hpp"
#include "platform/backtrace.hpp"

namespace {

using testing_support::caught;

class Traced : public std::runtime_error, public Runtime::Backtrace {
 public:
  Traced() : std::runtime_error("traced") {}
};

// Two levels of constructors of its own above the capture, one of them out of line.
class Deeper : public Traced {
 public:
  Deeper();
};
__attribute__((noinline)) Deeper::Deeper() = default;

// A scope inside the template arguments: the constructor's name is the one before them.
namespace ns {
struct Tag {};
}  // namespace ns
template <class T>
class TemplateTraced : public Traced {
 public:
  __attribute__((noinline)) TemplateTraced() {}
};

__attribute__((noinline)) void raise_traced_failure() { throw Traced(); }
__attribute__((noinline)) void raise_deeper_failure() { throw Deeper(); }
__attribute__((noinline)) void raise_template_failure() { throw TemplateTraced<ns::Tag>(); }

// The stack is taken inside the failure's constructors; the lines start where it was raised.
TEST(Capture, RaisedFailureCarriesFramesFromWhereItWasRaised) {
  Backtracer::initialize();
  for (auto [raise, raiser] : {std::pair{&raise_traced_failure, "raise_traced_failure"},
                               std::pair{&raise_deeper_failure, "raise_deeper_failure"},
                               std::pair{&raise_template_failure, "raise_template_failure"}}) {
    const auto lines = Runtime::backtrace_lines(caught(raise));
    ASSERT_FALSE(lines.empty()) << raiser;
    const auto trace = Backtracer::parse(lines);
    ASSERT_FALSE(trace.frames.empty()) << raiser;
    const auto& first = trace.frames.front();
    EXPECT_NE(first.method.find(raiser), std::string::npos) << first.method;
    // Built with debug information, the frame knows its file and line.
    if (first.path) {
      EXPECT_NE(first.path->find("capture_test.cpp"), std::string::npos) << *first.path;
      EXPECT_TRUE(first.lineno.has_value());
    }
    for (const auto& frame : trace.frames) {
      for (const char* skipped :
           {"Runtime::Backtrace::", "Traced::Traced", "Deeper::Deeper", "TemplateTraced<"}) {
        EXPECT_EQ(frame.method.find(skipped), std::string::npos) << frame.method;
      }
    }
  }
}

TEST(Capture, FailureWithoutBacktraceHasNoLines) {
  Backtracer::initialize();
  EXPECT_TRUE(Runtime::backtrace_lines(std::make_exception_ptr(std::runtime_error("x"))).empty());
  EXPECT_TRUE(Runtime::backtrace_lines(std::make_exception_ptr(42)).empty());
  EXPECT_TRUE(Runtime::backtrace_lines(nullptr).empty());
}

TEST(Capture, AddressesWithoutSymbolsStillParse) {
  const auto lines = Backtracer::print_addresses({1, 0x10});
  ASSERT_EQ(lines.size(), 2u);
  auto config = std::make_shared<Backtracer::Configuration>();
  config->line_filters = std::vector<Backtracer::LineFilter>{};
  EXPECT_EQ(Backtracer::parse(lines, config).frames.size(), 2u);
}

}  // namespace
