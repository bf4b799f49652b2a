#include "data/prefs/PrefWriteReview.h"

#include <gtest/gtest.h>

#include "data/DataTestSupport.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

TEST(PrefWriteReviewTest, CountdownRunsDownToShowingAndStartsOver) {
  platform::ScopedTemporarySandbox box;
  auto review = PrefWriteReview::sharedInstance();
  struct Step {
    std::int64_t countdown;
    bool mayShow;
  } steps[] = {{1, false}, {0, true}, {2, false}, {1, false}};
  for (const auto& step : steps) {
    review->reduceCountdown();
    EXPECT_EQ(review->countdown(), step.countdown);
    EXPECT_EQ(review->isEnableShow(), step.mayShow);
  }
  review->reduceCountdown();
  review->setEnableShow(false);
  EXPECT_EQ(review->countdown(), 0);
  EXPECT_FALSE(review->isEnableShow());
  ASSERT_TRUE(platform::UserDefaults::standard().synchronize());

  fvtest::ScopedNewProcess next;
  auto reloaded = PrefWriteReview::sharedInstance();
  EXPECT_EQ(reloaded->countdown(), 0);
  EXPECT_FALSE(reloaded->isEnableShow());
  reloaded->setEnableShow(true);
  EXPECT_TRUE(reloaded->isEnableShow());
  reloaded->initCountdown();
  EXPECT_EQ(platform::UserDefaults::standard().integerForKey("pwrkc"), 2);
}

TEST(PrefWriteReviewTest, ConcurrentReductionsLoseNoStep) {
  platform::ScopedTemporarySandbox box;
  auto review = PrefWriteReview::sharedInstance();
  constexpr int kThreads = 8;
  constexpr int kReductions = 250;
  // On the cycle 2, 1, 0 the countdown ends a round where the count of
  // steps says; lost steps show as another value unless a multiple of three
  // is lost, which several rounds in a row make as good as impossible.
  constexpr std::int64_t kExpected = 2 - (kThreads * kReductions) % 3;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    review->initCountdown();
    fvtest::countConcurrentSuccesses(kThreads, kReductions, [&](int, int) {
      review->reduceCountdown();
      return true;
    });
    EXPECT_EQ(review->countdown(), kExpected);
    EXPECT_EQ(platform::UserDefaults::standard().integerForKey("pwrkc"), kExpected);
  }
}

}  // namespace
}  // namespace fv
