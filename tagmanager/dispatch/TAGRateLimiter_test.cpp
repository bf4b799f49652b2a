/*
 * Checks the bucket against a ManualClock installed through ScopedClock, so tokens grow only when
 * the test advances time.
 */
#include "tagmanager/dispatch/TAGRateLimiter.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(TAGRateLimiterTest, AFullBucketAtFirstThenTokensAtTheirRateUpToTheCapacity) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped(clock);
  auto limiter = TAGRateLimiter::rateLimiterWithMaxTokens(3, 2.0);
  EXPECT_FALSE(limiter->lastTrackTime());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->tokenAvailable()) << i;
  EXPECT_FALSE(limiter->tokenAvailable());
  EXPECT_EQ(limiter->lastTrackTime(), clock->monotonicNow());

  clock->advance(platform::Duration(1.0));
  EXPECT_FALSE(limiter->tokenAvailable()) << "half a token";
  clock->advance(platform::Duration(1.0));
  EXPECT_TRUE(limiter->tokenAvailable());
  // A long pause fills the bucket, no more.
  clock->advance(platform::Duration(3600));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->tokenAvailable()) << i;
  EXPECT_FALSE(limiter->tokenAvailable());
  EXPECT_EQ(limiter->maxTokens(), 3);
  EXPECT_EQ(limiter->secondsPerToken(), 2.0);
}

TEST(TAGRateLimiterTest, NoTokensWithoutAPositiveRate) {
  // Both rates are refused before any refill, so even the initially full bucket of 60 grants
  // nothing.
  for (double secondsPerToken : {0.0, -1.0}) {
    EXPECT_FALSE(TAGRateLimiter::rateLimiterWithMaxTokens(60, secondsPerToken)->tokenAvailable()) << secondsPerToken;
  }
}

}  // namespace
}  // namespace fv
