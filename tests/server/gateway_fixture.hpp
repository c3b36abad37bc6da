#pragma once
// What every gateway test needs once per process: the request-id tables and the registry task.
// The registry is one per process; each test uses names of its own (`unique_name`).

#include <string>

#include "server/state.hpp"
#include "uuix.hpp"

namespace testing_support {

inline void start_gateway_tables() {
  static const bool started = [] {
    UUIX::initialize();
    if (!State::requests) {
      State::start();
    }
    return true;
  }();
  (void)started;
}

// A tunnel name no other test of the process uses: `prefix` and a serial number.
inline std::string unique_name(const std::string& prefix) {
  static int serial = 0;
  return prefix + std::to_string(++serial);
}

}  // namespace testing_support
