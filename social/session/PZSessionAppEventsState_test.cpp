/*
 * Checks the buffer's cap and skip count, the filtering of implicit events when encoding, what
 * clearing leaves in place, and holding the state as a lock across several calls. It then drives
 * the insights entry points against a fresh social client: default app IDs on fetched settings,
 * forwarding of version, flush behavior and purchase and pixel logging into a session's buffer,
 * and app activation. The helpers event and record build the bare dictionary and the wrapper
 * record that addEvent stores, so expectations can compare whole records.
 */
#include "social/session/PZSessionAppEventsState.h"

#include <gtest/gtest.h>

#include <mutex>

#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZAppEvents.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/appevents/PZInsights.h"

namespace fv {
namespace {

using platform::Value;

platform::Dictionary event(const std::string& name) { return {{"_eventName", name}}; }

Value record(const std::string& name, bool implicit) {
  return Value::dictionary({{"event", Value(event(name))}, {"isImplicit", implicit}});
}

TEST(PZSessionAppEventsStateTest, HoldsAThousandEventsAndCountsTheRestAsSkipped) {
  PZSessionAppEventsState state;
  platform::Array inFlight;
  // 500 in flight plus the 499 accumulated below leave room for exactly one more event under
  // kMaxBufferedEvents.
  for (int i = 0; i < 500; ++i) inFlight.push_back(record("flying", false));
  state.setInFlightEvents(inFlight);
  for (int i = 0; i < 499; ++i) state.addEvent(event("waiting"), PZAppEventKind::Explicit);

  // The 1000th buffered event is accepted and stored with isImplicit set to true.
  state.addEvent(event("last"), PZAppEventKind::Implicit);
  EXPECT_EQ(state.getAccumulatedEventCount(), 500u);
  EXPECT_EQ(state.accumulatedEvents().back(), record("last", true));
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 0);

  // With 1000 buffered, the next add is dropped: accumulated stays at 500 and skipped becomes 1.
  state.addEvent(event("dropped"), PZAppEventKind::Explicit);
  EXPECT_EQ(state.getAccumulatedEventCount(), 500u);
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 1);
}

TEST(PZSessionAppEventsStateTest, ImplicitEventsAreEncodedOnlyWhenIncluded) {
  PZSessionAppEventsState state;
  // An empty in-flight list encodes to nothing, even when implicit events are included.
  EXPECT_FALSE(state.jsonEncodeInFlightEvents(PZImplicitEvents::Include));
  state.setInFlightEvents({record("a", true), record("b", true)});
  // Every in-flight record is implicit, so excluding them leaves nothing to encode.
  EXPECT_FALSE(state.jsonEncodeInFlightEvents(PZImplicitEvents::Exclude));
  EXPECT_EQ(state.jsonEncodeInFlightEvents(PZImplicitEvents::Include),
            "[{\"_eventName\":\"a\"},{\"_eventName\":\"b\"}]");
  state.setInFlightEvents({record("a", true), record("c", false)});
  // With mixed records, only the explicit c survives exclusion, and order is kept.
  EXPECT_EQ(state.jsonEncodeInFlightEvents(PZImplicitEvents::Exclude), "[{\"_eventName\":\"c\"}]");
}

TEST(PZSessionAppEventsStateTest, ClearingInFlightKeepsAccumulatedEvents) {
  PZSessionAppEventsState state;
  state.addEvent(event("kept"), PZAppEventKind::Explicit);
  state.setInFlightEvents({record("sent", false)});
  state.setNumSkippedEventsDueToFullBuffer(3);
  state.setRequestInFlight(true);

  state.clearInFlightAndStats();
  EXPECT_TRUE(state.inFlightEvents().empty());
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 0);
  EXPECT_EQ(state.accumulatedEvents(), platform::Array{record("kept", false)});
  // Clearing does not reset the request-in-flight flag.
  EXPECT_TRUE(state.requestInFlight());
}

TEST(PZSessionAppEventsStateTest, TheLockIsHeldAroundSequencesOfOperations) {
  PZSessionAppEventsState state;
  state.addEvent(event("a"), PZAppEventKind::Explicit);
  // std::lock_guard works because the state exposes lock() and unlock(). The calls below relock
  // the recursive mutex on the same thread.
  std::lock_guard outer(state);
  // Moving accumulated events into flight, as a flush does, under one hold.
  platform::Array moving = state.inFlightEvents();
  for (const auto& r : state.accumulatedEvents()) moving.push_back(r);
  state.setInFlightEvents(moving);
  // Emptying accumulated after copying it completes the move, leaving the single event in flight.
  state.setAccumulatedEvents({});
  EXPECT_EQ(state.inFlightEvents().size(), 1u);
}

class PZInsightsTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
};

TEST_F(PZInsightsTest, FetchedSettingsMadeWithoutAnAppIdCarryTheDefaultOne) {
  // A default-constructed PZFetchedAppSettings takes the default app ID set here, while an
  // explicit ID overrides it. Its optional and flag fields start empty or false.
  PZSettings::setDefaultAppID("321");
  EXPECT_EQ(PZFetchedAppSettings().appID(), "321");
  EXPECT_EQ(PZFetchedAppSettings("9").appID(), "9");
  const PZFetchedAppSettings settings;
  EXPECT_FALSE(settings.serverAppName());
  EXPECT_FALSE(settings.supportsAttribution());
  EXPECT_FALSE(settings.supportsImplicitSdkLogging());
  EXPECT_FALSE(settings.suppressNativeGdp());
}

TEST_F(PZInsightsTest, CallsAreForwardedToAppEventsAndSettings) {
  PZInsights::setAppVersion("2.0");
  EXPECT_EQ(PZSettings::appVersion(), "2.0");
  EXPECT_EQ(PZInsights::appVersion(), "2.0");

  PZSettings::setShouldAutoPublishInstall(false);
  PZInsights::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  // The flush behavior set through PZInsights is read back from PZAppEvents.
  EXPECT_EQ(PZAppEvents::flushBehavior(), PZAppEventsFlushBehavior::ExplicitOnly);
  auto session = PZSession::create("321", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  PZInsights::logPurchase(4.5, "EUR", std::nullopt, session);
  // The caller's parameters are kept, and pz_currency is added alongside them.
  PZInsights::logPurchase(1, "JPY", platform::Dictionary{{"item", "key"}}, session);
  PZInsights::logConversionPixel("px1", 2.0, session);

  // The three events are expected in logging order. The purchase amount appears under _valueToSum,
  // and the version set above is stamped into the first event's dictionary.
  const auto events = fvtest::bufferedAppEvents(session);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "pz_mobile_purchase");
  EXPECT_EQ(events[0].event.get("_valueToSum"), Value(4.5));
  EXPECT_EQ(events[0].event.get("_appVersion"), Value("2.0"));
  EXPECT_EQ(events[0].parameters, (platform::Dictionary{{"pz_currency", "EUR"}}));
  EXPECT_EQ(events[1].parameters, (platform::Dictionary{{"item", "key"}, {"pz_currency", "JPY"}}));
  EXPECT_EQ(events[2].name, "pz_log_offsite_pixel");
  EXPECT_EQ(events[2].parameters,
            (platform::Dictionary{{"pz_offsite_pixel_id", "px1"}, {"pz_offsite_pixel_value", 2.0}}));
}

TEST_F(PZInsightsTest, ActivatingTheAppPingsAndLogsTheActivation) {
  fvtest::ScriptedGraphRequests graph;
  PZSettings::setDefaultAppID("321");
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr");
  // Activation is expected to issue exactly one graph request, turn off shouldAutoPublishInstall,
  // create an active session and buffer one explicit pz_mobile_activate_app event.
  PZAppEvents::activateApp();
  EXPECT_FALSE(PZSettings::shouldAutoPublishInstall());
  ASSERT_EQ(graph.requests().size(), 1u);
  auto active = PZSession::activeSessionIfExists();
  ASSERT_TRUE(active);
  const auto events = fvtest::bufferedAppEvents(active);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "pz_mobile_activate_app");
  EXPECT_FALSE(events[0].implicit);
}

}  // namespace
}  // namespace fv
