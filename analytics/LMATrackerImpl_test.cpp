/*
 * Tests the tracker's throttle, the transaction and item exemption, untyped hits, per-hit against
 * permanent fields, the null marker, usage letters and the required dispatcher. ModelRecorder
 * keeps each queued model unbuilt, so a test reads the exact parameters the tracker handed over.
 * Time moves only through advance(), on a manual clock at 1.7e9 seconds.
 */
#include "analytics/LMATrackerImpl.h"

#include <gtest/gtest.h>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMADictionaryBuilder.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAUsageTracker.h"
#include "platform/core/Clock.h"

namespace fv {
namespace {

using platform::Dictionary;
using platform::Value;

// Keeps the models a tracker queues, unbuilt.
class ModelRecorder final : public LMADispatchSender {
 public:
  // Prepared dispatches are not used here and are ignored.
  void queueDispatch(Dictionary) override {}
  void queueModel(std::shared_ptr<LMAHitModel> model) override {
    // Cast back to the tracker model so that lastHit() can read its parameters.
    models.push_back(std::dynamic_pointer_cast<LMATrackerModel>(model));
  }
  std::vector<std::shared_ptr<LMATrackerModel>> models;
};

class LMATrackerImplTest : public ::testing::Test {
 protected:
  // Reading the sequence empties it, so letters left by earlier tests do not reach this test's
  // first hit.
  LMATrackerImplTest() { LMAUsageTracker::getUsageSequence(); }

  static Dictionary event(const char* label) {
    return LMADictionaryBuilder::createEventWithCategory("c", "a", label, Value()).build();
  }
  void sendEvents(int count) {
    for (int i = 0; i < count; ++i) tracker_->send(event("e"));
  }
  std::size_t queued() const { return recorder_->models.size(); }
  const Dictionary& lastHit() const { return recorder_->models.back()->parameters(); }
  std::size_t throttledLines() const {
    std::size_t n = 0;
    // Counts the info lines that report a dropped hit.
    for (const auto& text : log_.texts("info")) n += text.ends_with("Excessive tracking detected and throttled.");
    return n;
  }
  void advance(double seconds) { clock_->advance(platform::Duration(seconds)); }

  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.7e9));
  platform::ScopedClock scopedClock_{clock_};
  fvtest::ScopedApplicationBundle bundle_;
  fvtest::AnalyticsLogRecorder log_;
  std::shared_ptr<ModelRecorder> recorder_ = std::make_shared<ModelRecorder>();
  // Members are set up in order, so the clock, bundle, log recorder and recorder all exist before
  // the tracker.
  std::shared_ptr<LMATrackerImpl> tracker_ = LMATrackerImpl::trackerWithDispatcher(recorder_, "main");
};

// The clock stands still for 60 hits, spending all 60 credits. Half a second gives back 0.25,
// which is under one, so the 61st hit is dropped and logged once.
TEST_F(LMATrackerImplTest, SixtyOneHitsWithinASecondQueueSixtyAndDropOne) {
  sendEvents(60);
  advance(0.5);
  sendEvents(1);
  EXPECT_EQ(queued(), 60u);
  EXPECT_EQ(throttledLines(), 1u);
}

// Trace: 0 credits, +2 s gives 1 and a hit is queued (61); +1 s gives 0.5 and the hit is dropped;
// +1 s more gives 1.0 and the hit is queued (62).
TEST_F(LMATrackerImplTest, CreditsComeBackAtOneHitEveryTwoSeconds) {
  sendEvents(60);
  advance(2);
  sendEvents(1);
  EXPECT_EQ(queued(), 61u);
  advance(1);
  sendEvents(1);
  EXPECT_EQ(queued(), 61u);
  EXPECT_EQ(throttledLines(), 1u);
  // The half credit of that second is kept: one more second makes a hit.
  advance(1);
  sendEvents(1);
  EXPECT_EQ(queued(), 62u);
}

TEST_F(LMATrackerImplTest, TransactionsAndItemsAreNeverThrottled) {
  // The 61st event uses up the last chance and is dropped, leaving no credits.
  sendEvents(61);
  ASSERT_EQ(queued(), 60u);
  for (int i = 0; i < 5; ++i) {
    tracker_->send(LMADictionaryBuilder::createTransactionWithId("T", "", Value(1), Value(), Value(), "EUR").build());
    tracker_->send(
        LMADictionaryBuilder::createItemWithTransactionId("T", "n", "s", "c", Value(1), Value(1), "EUR").build());
  }
  // All ten exempt hits are queued with no credit left, and none of them is logged as throttled.
  EXPECT_EQ(queued(), 70u);
  EXPECT_EQ(throttledLines(), 1u);
}

// The untyped hit costs a credit: 1 + 60 sends queue only 60.
TEST_F(LMATrackerImplTest, AHitWithoutTypeIsWarnedAboutQueuedAndCostsACredit) {
  tracker_->send(Dictionary{{"&el", "untyped"}});
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(log_.logged("warning", "Bad or missing hit type."));
  EXPECT_EQ(lastHit().get("&el"), Value("untyped"));
  sendEvents(60);
  EXPECT_EQ(queued(), 60u);
}

// A hit's own "&cd" holds for that hit only; the next hit falls back to the permanent value.
TEST_F(LMATrackerImplTest, AHitsFieldsHoldForThatHitOnlyAndPermanentValuesForAllLaterOnes) {
  tracker_->set(kLMAScreenName, "Home");
  tracker_->send(Dictionary{{"&t", "appview"}, {"&cd", "Dialog"}});
  EXPECT_EQ(lastHit().get("&cd"), Value("Dialog"));
  tracker_->send(Dictionary{{"&t", "appview"}});
  EXPECT_EQ(lastHit().get("&cd"), Value("Home"));
  EXPECT_EQ(tracker_->get(kLMAScreenName), "Home");

  tracker_->set(kLMAScreenName, "Settings");
  tracker_->send(Dictionary{{"&t", "appview"}});
  EXPECT_EQ(lastHit().get("&cd"), Value("Settings"));
  // A queued model is a copy: later changes do not reach it.
  EXPECT_EQ(recorder_->models[1]->parameters().get("&cd"), Value("Home"));
}

// The key is stored with a null value, so the hit carries it as null rather than leaving it out.
TEST_F(LMATrackerImplTest, AFieldSetToNothingReadsAsNothingAndIsStoredAsTheNullMarker) {
  tracker_->set(kLMAScreenName, std::nullopt);
  EXPECT_EQ(tracker_->get(kLMAScreenName), std::nullopt);
  tracker_->send(Dictionary{{"&t", "appview"}});
  ASSERT_NE(lastHit().find(kLMAScreenName), nullptr);
  EXPECT_TRUE(lastHit().get(kLMAScreenName).isNull());
  // Fields the model works out itself are read without being stored.
  EXPECT_EQ(tracker_->get(kLMAScreenResolution), "0x0");
  // A key that is neither stored nor worked out reads as nothing.
  EXPECT_EQ(tracker_->get("&never"), std::nullopt);
}

TEST_F(LMATrackerImplTest, EachHitCarriesTheOperationsSinceTheHitBefore) {
  tracker_->set(kLMAScreenName, "Home");
  tracker_->get(kLMAScreenName);
  tracker_->send(LMADictionaryBuilder::createAppView().build());
  // The first hit carries the letters of set, get and send. The second carries only its own send,
  // because each hit empties the sequence.
  EXPECT_EQ(lastHit().get("&_u"), Value(".KJ-L"));
  tracker_->send(Dictionary{{"&t", "appview"}});
  EXPECT_EQ(lastHit().get("&_u"), Value(".L"));
  // The internal forms leave no letter.
  tracker_->lma_set(kLMAScreenName, "x");
  tracker_->lma_send(Dictionary{{"&t", "appview"}});
  // The lma_ forms record no letters, so the sequence is empty.
  EXPECT_EQ(lastHit().get("&_u"), Value(""));
}

TEST_F(LMATrackerImplTest, ATrackerNeedsADispatcher) {
  // Without a dispatcher, creation fails with an error line instead of handing back a tracker.
  EXPECT_EQ(LMATrackerImpl::trackerWithDispatcher(nullptr, "x"), nullptr);
  EXPECT_TRUE(log_.logged("error", "initialization failed: dispatcher is required."));
  EXPECT_EQ(tracker_->name(), "main");
}

}  // namespace
}  // namespace fv
