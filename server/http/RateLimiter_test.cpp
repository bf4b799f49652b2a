/*
 * Checks that addressGroup() groups IPv6 by /64, unwraps mapped IPv4 and passes other text
 * through, and that RateLimiter neither hands out its last use twice under concurrent callers nor
 * forgives debt, while giving back stops at the budget's size.
 */
#include "server/http/RateLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fvserver {
namespace {

TEST(AddressGroup, IPv6CountsBySlash64AndMappedIPv4AsIPv4) {
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.address), c.group) << c.address;
}

TEST(RateLimiter, ABudgetIsSpentOnceAcrossThreads) {
  // 8 threads making 20 attempts each give 160 tries against one budget of 50, all at the same
  // instant so nothing refills; exactly 50 may pass.
  RateLimiter budget(50, std::chrono::seconds(3600));
  const auto now = RateLimiter::Clock::now();
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (budget.spendIfAllowed("d:one", now) == 0) ++allowed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 50);
  EXPECT_GT(budget.retryAfter("d:one", now), 0);
  EXPECT_EQ(budget.retryAfter("d:other", now), 0) << "each client has a budget of its own";
}

// A use spent past what was left is owed, not forgiven; one given back
// returns, never past the budget's size.
TEST(RateLimiter, WhatGoesBelowZeroIsOwedAndGivingBackStopsAtTheSize) {
  // 2 uses per 60 s refills 1/30 of a use per second.
  RateLimiter budget(2, std::chrono::seconds(60));  // one use each 30 s
  const auto now = RateLimiter::Clock::now();
  // Four spends from a full 2 leave the bucket at -2.
  for (int i = 0; i < 4; ++i) budget.spend("d:one", now);
  // Reaching 1 from -2 takes 3 uses at 30 s each: 90 s.
  EXPECT_EQ(budget.retryAfter("d:one", now), 90) << "three uses owed before the next";
  // At 89 s the bucket holds about 0.97, still short of a whole use, so the wait rounds up to 1.
  EXPECT_GT(budget.retryAfter("d:one", now + std::chrono::seconds(89)), 0);
  EXPECT_EQ(budget.retryAfter("d:one", now + std::chrono::seconds(90)), 0);
  // At 90 s about one use is left; five given back stop at the size of 2, so exactly two spends
  // pass below.
  for (int i = 0; i < 5; ++i) budget.giveBack("d:one");
  EXPECT_EQ(budget.spendIfAllowed("d:one", now + std::chrono::seconds(90)), 0);
  EXPECT_EQ(budget.spendIfAllowed("d:one", now + std::chrono::seconds(90)), 0);
  EXPECT_GT(budget.spendIfAllowed("d:one", now + std::chrono::seconds(90)), 0);
  // An unknown client has no bucket to give back to; its first retryAfter then creates a full one.
  budget.giveBack("d:never");
  EXPECT_EQ(budget.retryAfter("d:never", now), 0);
}

}  // namespace
}  // namespace fvserver
