/*
 * Keeps one process-wide pair of function pointers, installed by Backtrace::install, that capture
 * and print stack addresses. Each Backtrace takes its addresses when constructed, and backtrace()
 * prints them through the same pair. backtrace_lines finds the Backtrace inside any stored
 * failure.
 */
#include "platform/backtrace.hpp"

namespace Runtime {

namespace {

struct Support {
  Backtrace::Capture capture = nullptr;
  Backtrace::Print print = nullptr;
};

Support& support() noexcept {
  static Support installed;
  return installed;
}

}  // namespace

void Backtrace::install(Capture capture, Print print) noexcept {
  support() = Support{capture, print};
}

Backtrace::Backtrace() {
  const Support& installed = support();
  // Without both functions nothing is captured, since the addresses could never be printed.
  if (installed.capture == nullptr || installed.print == nullptr) {
    return;
  }
  // A failure must never be replaced by one raised while taking its stack: then it has none.
  try {
    installed.capture(addresses_);
  } catch (...) {
    addresses_.clear();
  }
}

std::vector<std::string> Backtrace::backtrace() const {
  const Support& installed = support();
  if (addresses_.empty() || installed.print == nullptr) {
    return {};
  }
  return installed.print(addresses_, typeid(*this));
}

const Backtrace* backtrace_of(const std::exception& failure) noexcept {
  return dynamic_cast<const Backtrace*>(&failure);
}

std::vector<std::string> backtrace_lines(std::exception_ptr failure) {
  if (!failure) {
    return {};
  }
  try {
    // Rethrowing is the only way to reach the stored exception object; a failure not derived from
    // std::exception gives no lines.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (const Backtrace* trace = backtrace_of(error)) {
      return trace->backtrace();
    }
  } catch (...) {
  }
  return {};
}

}  // namespace Runtime
