/*
 * Keeps a capped list of given-up ids: add prunes expired entries and evicts the oldest at the
 * cap, and take prunes, then removes a match.
 */
#include "server/given_up.hpp"

#include <algorithm>

void GivenUpIds::add(std::string_view id, Clock::time_point expiry) {
  // Ids of any other length are dropped, since an entry holds exactly ID_SIZE characters.
  if (id.size() != ID_SIZE) {
    return;
  }
  forget_expired(Clock::now());
  if (ids_.size() >= MAX_IDS) {
    ids_.pop_front();
  }
  Entry entry{expiry, {}};
  std::copy(id.begin(), id.end(), entry.id.begin());
  ids_.push_back(entry);
}

bool GivenUpIds::take(std::string_view id, Clock::time_point now) {
  forget_expired(now);
  if (id.size() != ID_SIZE) {
    return false;
  }
  // Rare (only late answers come here) and bounded, so a scan serves.
  const auto found = std::find_if(ids_.begin(), ids_.end(), [id](const Entry& entry) {
    return std::string_view(entry.id.data(), entry.id.size()) == id;
  });
  if (found == ids_.end()) {
    return false;
  }
  // Pruning stops at the first live front entry, so a match behind it may still have expired.
  const bool current = found->expiry > now;
  ids_.erase(found);
  return current;
}

void GivenUpIds::forget_expired(Clock::time_point now) {
  while (!ids_.empty() && ids_.front().expiry <= now) {
    ids_.pop_front();
  }
}
