/*
 * Checks the write-review countdown in a fresh sandbox, then checks that a new process reads back
 * what was stored.
 */
#include "data/PrefWriteReview.h"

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
  // The fifth reduction reaches 0 again, and turning showing off leaves the countdown at 0.
  review->setEnableShow(false);
  EXPECT_EQ(review->countdown(), 0);
  EXPECT_FALSE(review->isEnableShow());
  // Synchronized first so that the new process below reads the file.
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

}  // namespace
}  // namespace fv
