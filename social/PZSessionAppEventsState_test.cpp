/*
 * Tests the app-events buffer of a session: its shared limit on in-flight plus accumulated events,
 * how in-flight events are encoded with or without implicit ones, what clearing keeps, and holding
 * its lock across steps. Further tests check that fetched app settings default to the default app
 * id, that PZInsights forwards to app events and settings, and that activating the app sends one
 * graph request and logs one event.
 */
#include "social/PZSessionAppEventsState.h"

#include <gtest/gtest.h>

#include <mutex>

#include "social/PZAppEvents.h"
#include "social/PZFetchedAppSettings.h"
#include "social/PZInsights.h"
#include "social/PZSettings.h"
#include "social/SocialTestSupport.h"

namespace fv {
namespace {

using platform::Value;

platform::Dictionary event(const std::string& name) { return {{"_eventName", name}}; }

// The stored record shape: the event dictionary under "event" plus its "isImplicit" flag.
Value record(const std::string& name, bool implicit) {
  return Value::dictionary({{"event", Value(event(name))}, {"isImplicit", implicit}});
}

// 500 in flight plus 499 accumulated plus "last" makes 1000 held. The 1001st is refused and
// counted as skipped, so the limit counts both buffers together. getAccumulatedEventCount reports
// only the accumulated 500.
TEST(PZSessionAppEventsStateTest, HoldsAThousandEventsAndCountsTheRestAsSkipped) {
  PZSessionAppEventsState state;
  platform::Array inFlight;
  for (int i = 0; i < 500; ++i) inFlight.push_back(record("flying", false));
  state.setInFlightEvents(inFlight);
  for (int i = 0; i < 499; ++i) state.addEvent(event("waiting"), PZAppEventKind::Explicit);

  state.addEvent(event("last"), PZAppEventKind::Implicit);
  EXPECT_EQ(state.getAccumulatedEventCount(), 500u);
  EXPECT_EQ(state.accumulatedEvents().back(), record("last", true));
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 0);

  state.addEvent(event("dropped"), PZAppEventKind::Explicit);
  EXPECT_EQ(state.getAccumulatedEventCount(), 500u);
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 1);
}

TEST(PZSessionAppEventsStateTest, ImplicitEventsAreEncodedOnlyWhenIncluded) {
  PZSessionAppEventsState state;
  // With nothing in flight the encoder returns no string.
  EXPECT_FALSE(state.jsonEncodeInFlightEvents(PZImplicitEvents::Include));
  state.setInFlightEvents({record("a", true), record("b", true)});
  // When every in-flight event is implicit and implicit ones are excluded, the result is no string
  // rather than an empty array.
  EXPECT_FALSE(state.jsonEncodeInFlightEvents(PZImplicitEvents::Exclude));
  EXPECT_EQ(state.jsonEncodeInFlightEvents(PZImplicitEvents::Include),
            "[{\"_eventName\":\"a\"},{\"_eventName\":\"b\"}]");
  state.setInFlightEvents({record("a", true), record("c", false)});
  EXPECT_EQ(state.jsonEncodeInFlightEvents(PZImplicitEvents::Exclude), "[{\"_eventName\":\"c\"}]");
}

TEST(PZSessionAppEventsStateTest, ClearingInFlightKeepsAccumulatedEvents) {
  PZSessionAppEventsState state;
  state.addEvent(event("kept"), PZAppEventKind::Explicit);
  state.setInFlightEvents({record("sent", false)});
  state.setNumSkippedEventsDueToFullBuffer(3);
  state.setRequestInFlight(true);

  // Clears the in-flight events and the skipped count only. Accumulated events and the
  // request-in-flight flag survive.
  state.clearInFlightAndStats();
  EXPECT_TRUE(state.inFlightEvents().empty());
  EXPECT_EQ(state.numSkippedEventsDueToFullBuffer(), 0);
  EXPECT_EQ(state.accumulatedEvents(), platform::Array{record("kept", false)});
  EXPECT_TRUE(state.requestInFlight());
}

TEST(PZSessionAppEventsStateTest, TheLockIsHeldAroundSequencesOfOperations) {
  PZSessionAppEventsState state;
  state.addEvent(event("a"), PZAppEventKind::Explicit);
  // The state itself is the lockable. One hold around the copy, append, set and clear keeps
  // another thread from seeing the event in neither buffer or in both.
  std::lock_guard outer(state);
  // Moving accumulated events into flight, as a flush does, under one hold.
  platform::Array moving = state.inFlightEvents();
  for (const auto& r : state.accumulatedEvents()) moving.push_back(r);
  state.setInFlightEvents(moving);
  state.setAccumulatedEvents({});
  // 0 in flight plus 1 accumulated gives 1.
  EXPECT_EQ(state.inFlightEvents().size(), 1u);
}

class PZInsightsTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
};

TEST_F(PZInsightsTest, FetchedSettingsMadeWithoutAnAppIdCarryTheDefaultOne) {
  PZSettings::setDefaultAppID("321");
  // A default-constructed settings object takes the app id set just before; an explicit id wins.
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

  // A missing parameters dictionary is forwarded as a null Value, and the integer 1 below arrives
  // as 1.0.
  PZInsights::logPurchase(4.5, "EUR");
  PZInsights::logPurchase(1, "JPY", platform::Dictionary{{"item", "key"}});
  PZInsights::logConversionPixel("px1", 2.0);
  PZInsights::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  PZInsights::flush();
  EXPECT_EQ(PZInsights::flushBehavior(), PZAppEventsFlushBehavior::ExplicitOnly);

  // Only the five app-event calls are recorded. The version went to PZSettings, and reading
  // flushBehavior adds no call.
  const auto calls = PZAppEvents::recordedCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].operation, "logPurchase");
  EXPECT_EQ(calls[0].arguments, (platform::Array{4.5, "EUR", Value()}));
  EXPECT_EQ(calls[1].arguments, (platform::Array{1.0, "JPY", Value::dictionary({{"item", "key"}})}));
  EXPECT_EQ(calls[2].operation, "logConversionPixel");
  EXPECT_EQ(calls[2].arguments, (platform::Array{"px1", 2.0}));
  EXPECT_EQ(calls[3].operation, "setFlushBehavior");
  EXPECT_EQ(calls[4].operation, "flush");
}

TEST_F(PZInsightsTest, ActivatingTheAppPingsAndLogsTheActivation) {
  fvtest::ScriptedGraphRequests graph;
  PZSettings::setDefaultAppID("321");
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr");
  PZAppEvents::activateApp();
  EXPECT_FALSE(PZSettings::shouldAutoPublishInstall());
  ASSERT_EQ(graph.requests().size(), 1u);
  const auto calls = PZAppEvents::recordedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "logEvent");
  EXPECT_EQ(calls[0].arguments, (platform::Array{"pz_mobile_activate_app", Value(), Value()}));
}

}  // namespace
}  // namespace fv
