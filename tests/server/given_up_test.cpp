/*
 * Checks GivenUpIds, a bounded set of request ids each kept until its own expiry. `take` answers
 * true at most once for an id, and only before that expiry; adding beyond MAX_IDS forgets the id
 * added first.
 */
#include "server/given_up.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = GivenUpIds::Clock;

// An id of the request-id form, told apart by `n`.
std::string id(std::size_t n) {
  // Writes the decimal digits of n over the tail of the template, so id(12) ends in "012" and
  // every id keeps the template's length and dashes.
  std::string text = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return text;
}

TEST(GivenUpIds, AnIdIsTakenOnceUntilItExpires) {
  GivenUpIds ids;
  const auto now = Clock::now();
  ids.add(id(1), now + 10s);
  ids.add(id(2), now + 20s);
  ids.add(id(3), now + 5s);  // a shorter timeout, behind a longer one
  EXPECT_FALSE(ids.take(id(4), now));
  EXPECT_TRUE(ids.take(id(1), now));
  EXPECT_FALSE(ids.take(id(1), now)) << "a second late answer is not expected";
  EXPECT_FALSE(ids.take("", now)) << "an empty id was never given up";
  EXPECT_FALSE(ids.take(id(3), now + 6s)) << "kept only until its expiry";
  EXPECT_FALSE(ids.take(id(2), now + 20s));
  // All three ids are gone by now: id(1) was taken, id(3) was past its expiry, and id(2) was taken
  // at exactly its expiry, which already counts as expired.
  EXPECT_EQ(ids.size(), 0u);
}

TEST(GivenUpIds, HoldsAtMostItsBoundForgettingTheOldestFirst) {
  GivenUpIds ids;
  const auto expiry = Clock::now() + 1h;
  // i runs from 0 to MAX_IDS inclusive, so this makes MAX_IDS + 1 adds, one over the bound; id(0),
  // the first one added, is the one dropped.
  for (std::size_t i = 0; i <= GivenUpIds::MAX_IDS; ++i) {
    ids.add(id(i), expiry);
  }
  EXPECT_EQ(ids.size(), GivenUpIds::MAX_IDS);
  EXPECT_FALSE(ids.take(id(0), Clock::now()));
  EXPECT_TRUE(ids.take(id(1), Clock::now()));
  EXPECT_TRUE(ids.take(id(GivenUpIds::MAX_IDS), Clock::now()));
}

}  // namespace
