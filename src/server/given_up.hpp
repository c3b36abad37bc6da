#pragma once
// The ids of requests a tunnel took whose relays stopped waiting before the answer came (a
// deadline passed, say). A late answer for one of them is dropped instead of ending the tunnel,
// so one slow request does not cost the tunnel's others. Bounded: an id is kept until its
// expiry and at most MAX_IDS at once, the oldest forgotten first. Held by the tunnel's channel
// and touched only between suspension points.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

class GivenUpIds {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t MAX_IDS = 4096;
  // Request ids are UUIDs in their text form; nothing else is ever given up.
  static constexpr std::size_t ID_SIZE = 36;

  void add(std::string_view id, Clock::time_point expiry);
  // True, and the id forgotten, when `id` was given up and has not expired: its first late
  // answer is dropped, a second one is not.
  bool take(std::string_view id, Clock::time_point now);
  std::size_t size() const { return ids_.size(); }

 private:
  struct Entry {
    Clock::time_point expiry;
    std::array<char, ID_SIZE> id;
  };

  void forget_expired(Clock::time_point now);

  // In the order given up, which is nearly the order of expiry (relays of one controller share
  // a timeout): the expired ones at the front go first, the others when they are looked at.
  std::deque<Entry> ids_;
};
