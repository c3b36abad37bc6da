#pragma once
// The failure a call ends in, held as the runtime holds a failure nothing caught; null when the
// call returns. Tests of backtraces pass a non-inlined raiser so its frame is in the trace.

#include <exception>

namespace testing_support {

template <class Raise>
std::exception_ptr caught(Raise raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace testing_support
