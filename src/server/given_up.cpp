#include "server/given_up.hpp"

#include <algorithm>

void GivenUpIds::add(std::string_view id, Clock::time_point expiry) {
  forget_expired(Clock::now());
  if (ids_.size() >= MAX_IDS) {
    ids_.pop_front();
  }
  ids_.push_back(Entry{expiry, std::string(id)});
}

bool GivenUpIds::take(std::string_view id, Clock::time_point now) {
  forget_expired(now);
  // Rare (only late answers come here) and bounded, so a scan serves.
  const auto found =
      std::find_if(ids_.begin(), ids_.end(), [id](const Entry& entry) { return entry.id == id; });
  if (found == ids_.end()) {
    return false;
  }
  found->id.clear();
  return true;
}

void GivenUpIds::forget_expired(Clock::time_point now) {
  while (!ids_.empty() && (ids_.front().expiry <= now || ids_.front().id.empty())) {
    ids_.pop_front();
  }
}
