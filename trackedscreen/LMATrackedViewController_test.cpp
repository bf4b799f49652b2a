/*
 * Each test launches a single-screen app wrapped in navigation under a UI driver. It settles the
 * interface and dispatches analytics so the screen's hit is collected, then checks the hits and
 * tracker fields. The cases cover the default tracker, a tracker of the screen's own, and a screen
 * with no name.
 */
#include "trackedscreen/LMATrackedViewController.h"

#include <gtest/gtest.h>

#include <memory>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/LMAFields.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"

namespace fv {
namespace {

using fvtest::hitPair;

class LMATrackedViewControllerTest : public ::testing::Test {
 protected:
  using TrackedApp = fvtest::SingleScreenApp<LMATrackedViewController>;

  // Settling first lets `viewDidAppear` run before the dispatch sends the queued hit.
  void launch() {
    ASSERT_TRUE(driver_->launch(app_));
    driver_->settle();
    analytics_.dispatch();
  }

  fvtest::ScopedAnalytics analytics_;
  std::unique_ptr<platform::UiDriver> driver_ = std::make_unique<platform::UiDriver>();
  std::shared_ptr<TrackedApp> app_ = std::make_shared<TrackedApp>(fvtest::ScreenWrapping::InNavigation);
};

TEST_F(LMATrackedViewControllerTest, AppearingSendsAnAppViewWithTheScreenNameThroughTheDefaultTracker) {
  // The hit is expected to carry this tracker's tracking id.
  auto tracker = LMA::sharedInstance().trackerWithTrackingId(fvtest::ScopedAnalytics::kTrackingId);
  app_->screen->setScreenName("Send files");
  launch();

  const auto hits = analytics_.collectedHits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hitPair(hits[0], "t"), "appview");
  EXPECT_EQ(hitPair(hits[0], "cd"), "Send files");
  EXPECT_EQ(hitPair(hits[0], "tid"), fvtest::ScopedAnalytics::kTrackingId);
  EXPECT_EQ(tracker->get(kLMAScreenName), "Send files");  // kept for later hits
}

TEST_F(LMATrackedViewControllerTest, ATrackerOfItsOwnIsUsedInsteadOfTheDefault) {
  auto fallback = LMA::sharedInstance().trackerWithTrackingId(fvtest::ScopedAnalytics::kTrackingId);
  auto own = LMA::sharedInstance().trackerWithTrackingId("UA-99999999-9");
  app_->screen->setTracker(own);
  app_->screen->setScreenName("Receive");
  launch();

  const auto hits = analytics_.collectedHits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hitPair(hits[0], "tid"), "UA-99999999-9");
  EXPECT_EQ(hitPair(hits[0], "cd"), "Receive");
  // Only the screen's own tracker had its screen name set.
  EXPECT_EQ(fallback->get(kLMAScreenName), std::nullopt);
}

TEST_F(LMATrackedViewControllerTest, WithoutAScreenNameItLogsAndSendsNothing) {
  LMA::sharedInstance().trackerWithTrackingId(fvtest::ScopedAnalytics::kTrackingId);
  launch();

  EXPECT_TRUE(analytics_.log().logged("info", "Tracked view controller missing view name."));
  EXPECT_TRUE(analytics_.collectedHits().empty());
  // Nothing is stored either, which shows no hit was sent at all rather than one left
  // undispatched.
  EXPECT_TRUE(analytics_.storedHits().empty());
}

}  // namespace
}  // namespace fv
