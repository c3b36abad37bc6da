#include "backtracer/capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backtracer/backtracer.hpp"
#include "caught.hpp"
#include "platform/backtrace.hpp"

namespace {

using testing_support::caught;

class Traced : public std::runtime_error, public Runtime::Backtrace {
 public:
  Traced() : std::runtime_error("traced") {}
};

__attribute__((noinline)) void raise_traced_failure() { throw Traced(); }

TEST(Capture, RaisedFailureCarriesFramesThatTheParserReads) {
  Backtracer::initialize();
  const auto lines = Runtime::backtrace_lines(caught(&raise_traced_failure));
  ASSERT_FALSE(lines.empty());
  const auto trace = Backtracer::parse(lines);
  bool raiser = false;
  for (const auto& frame : trace.frames) {
    EXPECT_EQ(frame.method.find("Runtime::Backtrace::"), std::string::npos) << frame.method;
    if (frame.method.find("raise_traced_failure") != std::string::npos) {
      raiser = true;
      // Built with debug information, the frame knows its file and line.
      if (frame.path) {
        EXPECT_NE(frame.path->find("capture_test.cpp"), std::string::npos) << *frame.path;
        EXPECT_TRUE(frame.lineno.has_value());
      }
    }
  }
  EXPECT_TRUE(raiser) << "no frame for the raising function among " << lines.size() << " lines";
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
