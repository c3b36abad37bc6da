#pragma once
// A clock for the relay's deadlines that a test moves by hand.

#include <chrono>
#include <functional>
#include <utility>

#include "server/proxy_controller.hpp"

namespace testing_support {

// A clock the test moves by hand: relays time out exactly when the test says, never on a slow
// machine's schedule.
class ManualClock final : public ProxyController::Clock {
 public:
  time_point now() const override { return now_; }
  void wake_at(time_point at, std::function<void()> passed) override {
    at_ = at;
    passed_ = std::move(passed);
  }
  void advance(std::chrono::milliseconds span) {
    now_ += span;
    if (passed_ && now_ >= at_) {
      // The call may ask for the next wake-up.
      auto passed = std::move(passed_);
      passed_ = nullptr;
      passed();
    }
  }

 private:
  time_point now_ = std::chrono::steady_clock::now();
  time_point at_;
  std::function<void()> passed_;
};

}  // namespace testing_support
