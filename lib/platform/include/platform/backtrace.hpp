#pragma once
// The call stack of the place where a failure was raised. A failure class that should carry
// one derives from Runtime::Backtrace beside its exception base: the stack is taken in the
// constructor, that is where the failure is built and raised. Taking it costs only the return
// addresses; symbols and source lines are looked up when the lines are printed.
//
// Taking and printing are installed at start-up by the backtrace support
// (Backtracer::initialize). Before that, and in programs without it, failures carry no frames.

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace Runtime {

class Backtrace {
 public:
  using Capture = void (*)(std::vector<std::uintptr_t>& addresses);
  // `raised` is the failure's own class: its constructors, where the stack was taken, are not
  // where the failure was raised, and the printer leaves them out.
  using Print = std::vector<std::string> (*)(const std::vector<std::uintptr_t>& addresses,
                                             const std::type_info& raised);

  // Replaces the installed support; both must be set for failures to carry frames.
  static void install(Capture capture, Print print) noexcept;

  Backtrace();
  Backtrace(const Backtrace&) = default;
  Backtrace& operator=(const Backtrace&) = default;
  virtual ~Backtrace() = default;

  // One printable line per frame, innermost call first, from the place that raised the
  // failure; empty when nothing was taken.
  std::vector<std::string> backtrace() const;
  bool has_backtrace() const noexcept { return !addresses_.empty(); }

 private:
  std::vector<std::uintptr_t> addresses_;
};

// The backtrace that a failure carries, or nullptr when its class takes none.
const Backtrace* backtrace_of(const std::exception& failure) noexcept;
// The printable lines of a failure's backtrace; empty for none or a failure of no std class.
std::vector<std::string> backtrace_lines(std::exception_ptr failure);

}  // namespace Runtime
