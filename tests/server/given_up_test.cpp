#include "server/given_up.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = GivenUpIds::Clock;

TEST(GivenUpIds, AnIdIsTakenOnceUntilItExpires) {
  GivenUpIds ids;
  const auto now = Clock::now();
  ids.add("a", now + 10s);
  ids.add("b", now + 20s);
  EXPECT_FALSE(ids.take("c", now));
  EXPECT_TRUE(ids.take("a", now));
  EXPECT_FALSE(ids.take("a", now)) << "a second late answer is not expected";
  EXPECT_FALSE(ids.take("b", now + 20s)) << "kept only until its expiry";
  EXPECT_EQ(ids.size(), 0u);
}

TEST(GivenUpIds, HoldsAtMostItsBoundForgettingTheOldestFirst) {
  GivenUpIds ids;
  const auto expiry = Clock::now() + 1h;
  for (std::size_t i = 0; i <= GivenUpIds::MAX_IDS; ++i) {
    ids.add(std::to_string(i), expiry);
  }
  EXPECT_EQ(ids.size(), GivenUpIds::MAX_IDS);
  EXPECT_FALSE(ids.take("0", Clock::now()));
  EXPECT_TRUE(ids.take("1", Clock::now()));
  EXPECT_TRUE(ids.take(std::to_string(GivenUpIds::MAX_IDS), Clock::now()));
}

}  // namespace
