/*
 * Tests of PZAppEvents against the fixture's test graph service: identifier and parameter
 * validation with its refusal notices, the members of an uploaded batch, what triggers a flush,
 * what each upload outcome does to the buffer, the event file, and the custom-audience request.
 * The helpers read back what the service received as "CUSTOM_APP_EVENTS" activities, and
 * settleRequests runs the main loop until no watched session has an upload in flight and the
 * settings fetch is not querying. Tests must therefore add each session that can send to
 * sessions_. PZAppEventsFileTest also launches an application through a UI driver, so that moving
 * to the background, to the foreground and terminating can trigger the file's writing and reading.
 */
#include "social/appevents/PZAppEvents.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Subscription.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZInsights.h"
#include "social/session/PZSessionAppEventsState.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {
namespace {

using platform::Value;

constexpr const char* kEventsAppID = "123";
constexpr const char* kEventsClientToken = "ct-9";
constexpr const char* kEventsAdvertiser = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

// The refusals posted while it lives: each error's reason text.
class RefusalRecorder {
 public:
  // Subscribes on construction; the subscription member keeps the observer alive exactly as long
  // as the recorder, so each test case gets a fresh, empty list.
  RefusalRecorder()
      : subscription_(platform::NotificationCenter::defaultCenter().observe(
            kPZAppEventsLoggingResultNotification, [this](const platform::Notification& note) {
              // Every refusal must carry an error in its user info; the ASSERT only leaves this
              // lambda, so a missing error adds no reason and the count checks later fail.
              auto error = platform::errorFromValue(note.userInfo);
              ASSERT_TRUE(error);
              EXPECT_EQ(error->domain(), kPZErrorDomain);
              EXPECT_EQ(error->code(), 8);
              // Only the reason text is kept, so tests compare messages or their starts.
              reasons.push_back(error->userInfo().get(kPZAppEventsReasonKey).asString());
            })) {}
  std::vector<std::string> reasons;

 private:
  platform::Subscription subscription_;
};

class PZAppEventsTest : public fvtest::GraphServiceClientTest {
 protected:
  void SetUp() override {
    GraphServiceClientTest::SetUp();
    // App-events logging is on so that the "PZAppEvents: Flushed @" lines that flushedLine and
    // several tests look for get written.
    PZSettings::setLoggingBehavior({kPZLoggingBehaviorAppEvents});
  }
  // No request may still be on its way when the stand-in goes.
  void TearDown() override {
    settleRequests();
    GraphServiceClientTest::TearDown();
  }

  // The custom-event batches the stand-in received, in order.
  std::vector<platform::Array> batches() const {
    std::vector<platform::Array> out;
    // Other activities the service records are skipped, leaving only custom-event uploads, each as
    // its array of events.
    for (const auto& activity : graph.activities()) {
      if (activity.event == "CUSTOM_APP_EVENTS") out.push_back(activity.customEvents.asArray());
    }
    return out;
  }
  std::vector<fvtest::GraphService::Activity> customActivities() const {
    std::vector<fvtest::GraphService::Activity> out;
    for (const auto& activity : graph.activities()) {
      if (activity.event == "CUSTOM_APP_EVENTS") out.push_back(activity);
    }
    return out;
  }
  bool awaitBatches(std::size_t count) {
    // Waits at least, not exactly: later checks on batches() must still test the count.
    return fvtest::runMainLoopUntil([&] { return batches().size() >= count; });
  }
  // Lets queued flushes and the requests they start finish.
  void settleRequests() {
    // Three rounds because one finished request can queue more work, such as a settings fetch
    // whose answer starts the upload; a single wait could return between them.
    for (int i = 0; i < 3; ++i) {
      settle();
      fvtest::runMainLoopUntil([&] {
        // Both conditions must hold: no watched upload in flight and no settings fetch still
        // querying.
        return !inFlight() &&
               PZAppEvents::singleton()->appSupportsAttributionStatus() != PZAppSupportsAttributionStatus::Querying;
      });
    }
  }
  bool inFlight() const {
    // Only sessions in sessions_ are checked, so a session made elsewhere (like the app-token
    // sender) must be pushed here to be waited for.
    for (const auto& session : sessions_) {
      if (session->appEventsState()->requestInFlight()) return true;
    }
    return false;
  }
  std::shared_ptr<PZSession> userSession(const std::string& appID = kEventsAppID) {
    fvtest::GraphSessionOptions options;
    options.appID = appID;
    auto session = openSession(options);
    sessions_.push_back(session);
    return session;
  }
  static void logNumbered(int count, const std::shared_ptr<PZSession>& session) {
    // Names run "e0" up to "e<count-1>", which later tests use to check order and which event was
    // cut.
    for (int i = 0; i < count; ++i) PZAppEvents::logEvent("e" + std::to_string(i), std::nullopt, std::nullopt, session);
  }
  // The entry of the first completed flush.
  std::string flushedLine(const platform::LogCapture& log) {
    // Settles first so that the flush's completion line has been written before the search.
    settleRequests();
    for (const auto& line : log.lines()) {
      if (line.find("PZAppEvents: Flushed @") != std::string::npos) return line;
    }
    return "";
  }

  std::vector<std::shared_ptr<PZSession>> sessions_;
};

// --- Logging and validation.

TEST_F(PZAppEventsTest, InvalidNamesAndParametersAreRefusedWithTheirMessage) {
  // 1 + 18 + 2 + 19 = 40 characters, the longest allowed, with a space and a hyphen after the
  // first character, which are allowed only there.
  const std::string forty = "a" + std::string(18, 'b') + " -" + std::string(19, 'c');
  ASSERT_EQ(forty.size(), 40u);
  // Each case names the event, its parameters, and the expected start of the refusal message, or
  // "" when the event must be buffered.
  struct Case {
    std::string name;
    platform::Dictionary parameters;
    const char* refusal;  // the start of the message, "" when accepted
  };
  const std::vector<Case> cases = {
      {std::string(41, 'a'), {}, "Invalid identifier: 'aaaa"},
      {"", {}, "Invalid identifier: ''.  Must be between 1 and 40 characters"},
      {" lead", {}, "Invalid identifier: ' lead'"},
      {"-lead", {}, "Invalid identifier: '-lead'"},
      {forty, {}, ""},
      {"_ok", {{"bad key!", "v"}}, "Invalid identifier: 'bad key!'"},
      {"ok", {{"list", Value::array({1})}},
       "The values in the parameters dictionary must be NSStrings or NSNumbers, '"},
      {"ok", {{"text", "v"}, {"number", 2.5}, {"flag", true}}, ""},
  };
  auto session = userSession();
  // No automatic flush may move events out of the buffer, since acceptance is judged by the
  // buffer's size growing by exactly one.
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  for (const auto& c : cases) {
    RefusalRecorder recorder;
    // Counted before each case so that earlier accepted cases don't disturb the comparison.
    const auto before = fvtest::bufferedAppEvents(session).size();
    PZAppEvents::logEvent(c.name, std::nullopt, c.parameters, session);
    const bool accepted = fvtest::bufferedAppEvents(session).size() == before + 1;
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(accepted) << c.name;
      EXPECT_TRUE(recorder.reasons.empty()) << c.name;
    } else {
      EXPECT_FALSE(accepted) << c.name;
      ASSERT_EQ(recorder.reasons.size(), 1u) << c.name;
      // Messages are compared by prefix only, since refusals may add detail after the part checked
      // here.
      EXPECT_TRUE(recorder.reasons[0].starts_with(c.refusal)) << recorder.reasons[0];
    }
  }
  RefusalRecorder recorder;
  // A conversion pixel without an id is refused before any event is logged, with its own message.
  PZAppEvents::logConversionPixel(std::nullopt, 1, session);
  EXPECT_EQ(recorder.reasons, (std::vector<std::string>{"Conversion Pixel ID cannot be nil"}));
}

TEST_F(PZAppEventsTest, ARefusalIsLoggedAsADeveloperErrorOnlyWhenAllowed) {
  struct Case {
    std::set<std::string, std::less<>> behaviors;
    PZDeveloperErrorLog allowed;
    bool logged;
  };
  // Logging follows both the logging behaviours and the flag: developer-errors logging honours
  // Allowed, app-events logging logs even when NotAllowed, and with neither behaviour nothing is
  // logged.
  const Case cases[] = {
      {{kPZLoggingBehaviorDeveloperErrors}, PZDeveloperErrorLog::Allowed, true},
      {{kPZLoggingBehaviorDeveloperErrors}, PZDeveloperErrorLog::NotAllowed, false},
      {{kPZLoggingBehaviorAppEvents}, PZDeveloperErrorLog::NotAllowed, true},
      {{}, PZDeveloperErrorLog::Allowed, false},
  };
  for (const auto& c : cases) {
    PZSettings::setLoggingBehavior(c.behaviors);
    platform::LogCapture log;
    RefusalRecorder recorder;
    PZAppEvents::logAndNotify("refused here", c.allowed);
    EXPECT_EQ(log.contains("refused here"), c.logged) << static_cast<int>(c.allowed);
    // The notification is posted in every case, whether or not the message is logged.
    EXPECT_EQ(recorder.reasons, (std::vector<std::string>{"refused here"}));
  }
}

TEST_F(PZAppEventsTest, TheLogTimeIsWholeSecondsPast2038) {
  // 2,200,000,000.6 rounds to 2,200,000,001, which is larger than 2,147,483,647, so a 32-bit
  // signed count would overflow; the test shows the time is kept as a 64-bit whole number.
  clock->setDate(platform::Date::fromSeconds(2'200'000'000.6));
  auto session = userSession();
  PZAppEvents::logEvent("late", std::nullopt, std::nullopt, session);
  // The rounded time is stored in the event itself, not only returned by unixTimeNow.
  EXPECT_EQ(fvtest::bufferedAppEvents(session).at(0).event.get("_logTime"), Value(2'200'000'001LL));
  EXPECT_EQ(PZAppEvents::unixTimeNow(), 2'200'000'001LL);
}

// --- The upload.

TEST_F(PZAppEventsTest, TheBatchCarriesTheEventsInOrderWithTheirMembers) {
  // An advertising identity with tracking enabled, which the batch must carry as advertiser_id and
  // advertiser_tracking_enabled "1".
  platform::ScopedProvider identity(platform::advertisingIdentityProvider(), [] {
    return std::optional(platform::AdvertisingIdentity{kEventsAdvertiser, true});
  });
  // The string in the attribution pasteboard is sent as the "attribution" parameter while the app
  // supports attribution.
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr-1");
  PZSettings::setAppVersion("3.1");
  auto session = userSession();
  // One explicit event with a value and a parameter, then one implicit event with neither, so that
  // both shapes are checked in the same batch.
  PZAppEvents::logEvent("first", 2.5, platform::Dictionary{{"color", "red"}}, session);
  PZAppEvents::logImplicitEvent("second", std::nullopt, std::nullopt, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(1));

  const auto activity = customActivities().at(0);
  const platform::Array& events = activity.customEvents.asArray();
  ASSERT_EQ(events.size(), 2u);
  // The event's parameters sit beside the reserved "_"-prefixed members; both events share
  // _logTime because the clock does not move between them.
  EXPECT_EQ(events[0], Value::dictionary({{"color", "red"},
                                          {"_eventName", "first"},
                                          {"_logTime", 1'400'000'000},
                                          {"_valueToSum", 2.5},
                                          {"_appVersion", "3.1"}}));
  // An implicit event carries "_implicitlyLogged" as the string "1" and has no _valueToSum when
  // none was given.
  EXPECT_EQ(events[1], Value::dictionary({{"_eventName", "second"},
                                          {"_logTime", 1'400'000'000},
                                          {"_implicitlyLogged", "1"},
                                          {"_appVersion", "3.1"}}));
  EXPECT_EQ(activity.appId, kEventsAppID);
  EXPECT_EQ(activity.params.at("attribution"), "attr-1");
  EXPECT_EQ(activity.params.at("advertiser_id"), kEventsAdvertiser);
  EXPECT_EQ(activity.params.at("advertiser_tracking_enabled"), "1");
  // Without skipped events the parameter is left out altogether rather than sent as zero.
  EXPECT_EQ(activity.params.count("num_skipped_events"), 0u);
  settleRequests();
  // A successful upload leaves nothing buffered.
  EXPECT_TRUE(fvtest::bufferedAppEvents(session).empty());
}

TEST_F(PZAppEventsTest, AttributionIsSentOnlyWhileTheAppSupportsIt) {
  fvtest::GraphService::App app(kEventsAppID, "secret");
  // The app's settings answer that attribution is not supported, so the upload must carry neither
  // the attribution string nor the advertiser id.
  app.supportsAttribution = false;
  graph.addApp(app);
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr-1");
  auto session = userSession();
  PZAppEvents::logEvent("first", std::nullopt, std::nullopt, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_EQ(customActivities().at(0).params.count("attribution"), 0u);
  EXPECT_EQ(customActivities().at(0).params.count("advertiser_id"), 0u);
}

TEST_F(PZAppEventsTest, WithoutAUserTokenTheAppTokenSessionSendsAndItsTokenIsMasked) {
  graph.addApp(fvtest::GraphService::App(kEventsAppID, "secret", kEventsClientToken));
  // With a client token set, a session without a user token sends through an app-token session of
  // the class's own, whose token is "<app id>|<client token>".
  PZSettings::setClientToken(std::string(kEventsClientToken));
  // Request logging is also on, so the request's own log lines are checked for the raw token too.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorAppEvents, kPZLoggingBehaviorPZRequests});
  platform::LogCapture log;
  auto loggedOut = PZSession::create(kEventsAppID, std::nullopt, std::nullopt,
                                     PZSessionTokenCachingStrategy::nullCacheInstance());
  PZAppEvents::logEvent("tokenless", std::nullopt, std::nullopt, loggedOut);
  // The app-token session is made and remembered when the event is logged, not only at flush time.
  auto sender = PZAppEvents::singleton()->appAuthSession(kEventsAppID);
  ASSERT_TRUE(sender);
  // Watched so that settleRequests waits for its upload too.
  sessions_.push_back(sender);
  EXPECT_EQ(sender->accessToken(), std::string("123|ct-9"));
  EXPECT_FALSE(PZAppEvents::singleton()->doesSessionHaveUserToken(sender));
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(1));
  // Any logger entry holding the app token has it replaced by ACCESS_TOKEN_REMOVED.
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorAppEvents, "token 123|ct-9 here");
  // Includes request and flush lines from the upload above, none of which may show the raw token.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("123|ct-9"), std::string::npos) << line;
  EXPECT_TRUE(log.contains("token ACCESS_TOKEN_REMOVED here"));
}

// --- When events go.

TEST_F(PZAppEventsTest, PurchasesAndPixelsFromTheInsightsFacadeGoAtOnce) {
  auto session = userSession();
  platform::LogCapture log;
  // A purchase through the insights facade flushes eagerly, so one batch arrives without any
  // explicit flush.
  PZInsights::logPurchase(4.5, "EUR", platform::Dictionary{{"item", "key"}}, session);
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_NE(flushedLine(log).find("due to 'EagerlyFlushingEvent'"), std::string::npos) << flushedLine(log);
  // The purchase's parameters are merged with "pz_currency", and the amount becomes _valueToSum.
  EXPECT_EQ(batches()[0].at(0), Value::dictionary({{"item", "key"},
                                                   {"pz_currency", "EUR"},
                                                   {"_eventName", "pz_mobile_purchase"},
                                                   {"_logTime", 1'400'000'000},
                                                   {"_valueToSum", 4.5}}));
  // A conversion pixel is also flushed eagerly, in a second batch of its own.
  PZInsights::logConversionPixel("px1", 2.0, session);
  ASSERT_TRUE(awaitBatches(2));
  EXPECT_EQ(batches()[1].at(0)["pz_offsite_pixel_id"], Value("px1"));
  EXPECT_EQ(batches()[1].at(0)["_eventName"], Value("pz_log_offsite_pixel"));
}

TEST_F(PZAppEventsTest, EventsFromManyThreadsAreAllBuffered) {
  auto session = userSession();
  PZSettings::setLoggingBehavior({});
  // Explicit only: otherwise the 101st of the 200 events would trigger a threshold flush and split
  // the buffer.
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 4 threads times 50 events gives the 200 expected; every event must be buffered even with
    // concurrent logging.
    threads.emplace_back([&session, t] {
      for (int i = 0; i < 50; ++i) {
        PZAppEvents::logEvent("t" + std::to_string(t), std::nullopt, platform::Dictionary{{"i", i}}, session);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fvtest::bufferedAppEvents(session).size(), 200u);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(1));
  // One explicit flush sends all 200 in a single batch.
  EXPECT_EQ(batches()[0].size(), 200u);
}

TEST_F(PZAppEventsTest, MainThreadWorkOffTheMainThreadOnlyWarns) {
  platform::LogCapture log;
  // On the main thread nothing is written.
  PZAppEvents::ensureOnMainThread();
  EXPECT_TRUE(log.lines().empty());
  // Off the main thread exactly one warning line is written; the call still returns normally.
  std::thread([] { PZAppEvents::ensureOnMainThread(); }).join();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"PZConditionalLog: *** This method expected to be called on the main thread."}));
}

TEST_F(PZAppEventsTest, TheHundredAndFirstEventFlushesUnlessExplicitOnly) {
  auto session = userSession();
  platform::LogCapture log;
  // Exactly 100 events are not more than the threshold, so no flush happens yet.
  logNumbered(100, session);
  settleRequests();
  EXPECT_TRUE(batches().empty());
  // The 101st crosses the threshold and all 101 go in one batch.
  logNumbered(1, session);
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_EQ(batches()[0].size(), 101u);
  EXPECT_NE(flushedLine(log).find("101 events due to 'EventCountThreshold'"), std::string::npos) << flushedLine(log);

  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  // Lets any flush still queued from the first half finish before the count below.
  settleRequests();
  // Even 150 events, past the threshold, stay buffered while the behaviour is explicit only.
  logNumbered(150, session);
  settleRequests();
  EXPECT_EQ(batches().size(), 1u);
  // The facade's flush sends all 150 in one batch.
  PZInsights::flush();
  ASSERT_TRUE(awaitBatches(2));
  EXPECT_EQ(batches()[1].size(), 150u);
}

TEST_F(PZAppEventsTest, PastAThousandBufferedEventsTheRestAreCountedAsSkipped) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  // One more than the buffer's cap of 1000: the last event is not kept and is counted as skipped.
  logNumbered(1001, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_EQ(batches()[0].size(), 1000u);
  // The skipped count travels with the batch as the string "1".
  EXPECT_EQ(customActivities()[0].params.at("num_skipped_events"), "1");
  settleRequests();
  // After a successful upload the skipped count starts again from zero, so the next batch omits
  // the parameter.
  logNumbered(1, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(2));
  EXPECT_EQ(customActivities()[1].params.count("num_skipped_events"), 0u);
}

TEST_F(PZAppEventsTest, AnEventForAnotherSessionFlushesTheLastOneFirst) {
  auto a = userSession();
  // A second session for another app id, so the two uploads are told apart by app id.
  auto b = userSession("456");
  platform::LogCapture log;
  PZAppEvents::logEvent("for_a", std::nullopt, std::nullopt, a);
  // Logging for b while a was the last session flushes a's events first, with reason
  // SessionChange; b's event stays buffered.
  PZAppEvents::logEvent("for_b", std::nullopt, std::nullopt, b);
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_EQ(customActivities()[0].appId, kEventsAppID);
  EXPECT_EQ(batches()[0].at(0)["_eventName"], Value("for_a"));
  EXPECT_NE(flushedLine(log).find("due to 'SessionChange'"), std::string::npos);
  EXPECT_EQ(PZAppEvents::singleton()->lastSessionLoggedTo(), b);
  EXPECT_EQ(fvtest::bufferedAppEvents(b).size(), 1u);
}

TEST_F(PZAppEventsTest, AFlushWhileARequestOrTheSettingsFetchIsUnderWayDoesNothing) {
  auto session = userSession();
  PZSettings::setLoggingBehavior({});
  // Runs the main loop until the route holds one reply, polling with a zero wait so that the main
  // loop keeps turning.
  const auto held = [](fvtest::Route& route) {
    return fvtest::runMainLoopUntil([&] { return route.waitUntilHeld(1, std::chrono::milliseconds(0)); });
  };
  // The settings fetch is held, so the first flush stops at it with the status Querying.
  auto& settings = graph.routeFaults("GET", kEventsAppID).holdReplies();
  PZAppEvents::logEvent("one", std::nullopt, std::nullopt, session);
  PZAppEvents::flush();
  ASSERT_TRUE(held(settings));
  // A flush while the settings fetch is under way starts nothing.
  PZAppEvents::flush();
  settle();
  EXPECT_EQ(PZAppEvents::singleton()->appSupportsAttributionStatus(), PZAppSupportsAttributionStatus::Querying);
  // The upload's reply is held too, so the next flush finds a request in flight.
  auto& activities = graph.routeFaults("POST", "123/activities").holdReplies();
  settings.release();
  ASSERT_TRUE(held(activities));
  PZAppEvents::logEvent("two", std::nullopt, std::nullopt, session);
  // A flush while the upload is in flight starts nothing; "two" waits in the buffer.
  PZAppEvents::flush();
  settle();
  activities.release();
  ASSERT_TRUE(awaitBatches(1));
  settleRequests();
  // One settings fetch and one request; the second event waits.
  EXPECT_EQ(graph.requests().size(), 2u);
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0].size(), 1u);
  EXPECT_EQ(fvtest::bufferedAppEvents(session).size(), 1u);
}

TEST_F(PZAppEventsTest, OutcomesOfTheUpload) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);

  // A dropped connection keeps the batch for the next flush.
  graph.routeFaults("POST", "123/activities").cutNext(0);
  logNumbered(2, session);
  PZAppEvents::flush();
  settleRequests();
  // Waits for the request to end, since the kept events are checked only once the upload is no
  // longer under way.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !session->appEventsState()->requestInFlight(); }));
  EXPECT_EQ(session->appEventsState()->inFlightEvents().size(), 2u);

  // A 400 drops it and says why.
  graph.scriptGraphError("123/activities", 100);
  RefusalRecorder recorder;
  PZAppEvents::flush();
  settleRequests();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !recorder.reasons.empty(); }));
  EXPECT_TRUE(fvtest::bufferedAppEvents(session).empty());

  // Success drops it too.
  logNumbered(1, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(2));
  settleRequests();
  EXPECT_TRUE(fvtest::bufferedAppEvents(session).empty());
  EXPECT_EQ(recorder.reasons.size(), 1u);
}

TEST_F(PZAppEventsTest, OnlyImplicitEventsAreNotSentWhileTheAppForbidsThem) {
  // The settings answer that implicit logging is not supported.
  graph.scriptReply(kEventsAppID, 200, R"({"id":"123","supports_attribution":true,"supports_implicit_sdk_logging":false})");
  auto session = userSession();
  platform::LogCapture log;
  // Logged before the settings are known, the implicit event is buffered; the flush then skips
  // sending it and it stays in flight.
  PZAppEvents::logImplicitEvent("quiet", std::nullopt, std::nullopt, session);
  PZAppEvents::flush();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return log.contains("PZAppEvents: Flushing skipped"); }));
  settleRequests();
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(session->appEventsState()->inFlightEvents().size(), 1u);
  // Now that the settings are known, further implicit events are dropped.
  PZAppEvents::logImplicitEvent("dropped", std::nullopt, std::nullopt, session);
  EXPECT_EQ(fvtest::bufferedAppEvents(session).size(), 1u);
}

// Advancing the clock by 60 s fires the flush timer; advancing it by a day resets the attribution
// status to Unknown, so the next flush fetches the settings again.
TEST_F(PZAppEventsTest, TheTimersFlushEveryMinuteAndRecheckTheSettingsDaily) {
  auto session = userSession();
  // The first event comes from a worker thread, which never runs its loop.
  std::thread worker([&] { PZAppEvents::logEvent("from_worker", std::nullopt, std::nullopt, session); });
  worker.join();
  platform::LogCapture log;
  clock->advance(platform::Duration(PZAppEvents::kFlushInterval));
  ASSERT_TRUE(awaitBatches(1));
  EXPECT_NE(flushedLine(log).find("due to 'Timer'"), std::string::npos);
  settleRequests();
  const auto settingsFetches = [&] {
    std::size_t count = 0;
    // Counts only GETs of the app's own path, which is the settings fetch.
    for (const auto& request : graph.requests().entries()) count += request.path == "/123" ? 1 : 0;
    return count;
  };
  EXPECT_EQ(settingsFetches(), 1u);

  clock->advance(platform::Duration(PZAppEvents::kAttributionRecheckInterval));
  settleRequests();
  EXPECT_EQ(PZAppEvents::singleton()->appSupportsAttributionStatus(), PZAppSupportsAttributionStatus::Unknown);
  PZAppEvents::logEvent("next_day", std::nullopt, std::nullopt, session);
  PZAppEvents::flush();
  ASSERT_TRUE(awaitBatches(2));
  EXPECT_EQ(settingsFetches(), 2u);
}

// --- The event file.

class PZAppEventsFileTest : public PZAppEventsTest {
 protected:
  // Each file test starts with a launched application, so moving to the background or terminating
  // reaches the app events' observers.
  void SetUp() override {
    PZAppEventsTest::SetUp();
    ASSERT_TRUE(driver.launch(app));
  }

  platform::UiDriver driver;
  // The delegate is kept so that a test can launch the same application again after terminating
  // it.
  std::shared_ptr<platform::ApplicationDelegate> app = std::make_shared<platform::ApplicationDelegate>();

  static void writeFile(const std::string& text) {
    ASSERT_TRUE(platform::FileManager::writeAtomically(PZAppEvents::persistenceFilePath(),
                                                       platform::Bytes(text.begin(), text.end())));
  }
  // Builds an event file with numSkipped 2 and `count` copies of the record, separated by commas.
  static std::string recordsJson(std::size_t count,
                                 const std::string& record = R"({"event":{"_eventName":"old"},"isImplicit":false})") {
    std::string out = R"({"numSkipped":2,"events":[)";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + record;
    return out + "]}";
  }
  // The event file, decoded (null when missing or damaged).
  static Value storedFile() {
    const auto file = platform::FileManager::readContents(PZAppEvents::persistenceFilePath());
    if (!file) return Value();
    return platform::jsonDecode(std::string(file->begin(), file->end())).value_or(Value());
  }
};

TEST_F(PZAppEventsFileTest, LeavingTheForegroundWritesTheEventsAndTheNextEventSendsThem) {
  auto session = userSession();
  logNumbered(3, session);
  // Leaving the foreground writes the waiting events to the file and takes them out of the buffer.
  driver.moveToBackground();
  const auto file = platform::FileManager::readContents(PZAppEvents::persistenceFilePath());
  ASSERT_TRUE(file);
  const auto stored = platform::jsonDecode(std::string(file->begin(), file->end()));
  ASSERT_TRUE(stored);
  // Nothing was skipped, so the file records zero.
  EXPECT_EQ((*stored)["numSkipped"], Value(0));
  ASSERT_EQ((*stored)["events"].asArray().size(), 3u);
  EXPECT_EQ((*stored)["events"][0]["event"]["_eventName"], Value("e0"));
  EXPECT_EQ((*stored)["events"][0]["isImplicit"], Value(false));
  EXPECT_TRUE(fvtest::bufferedAppEvents(session).empty());

  // A new process: the next event loads the file and sends it at once.
  PZAppEvents::reset();
  platform::LogCapture log;
  PZAppEvents::logEvent("fresh", std::nullopt, std::nullopt, session);
  EXPECT_FALSE(platform::FileManager::fileExists(PZAppEvents::persistenceFilePath()));
  ASSERT_TRUE(awaitBatches(1));
  // The three events from the file plus "fresh" make 4, flushed at once with reason
  // PersistedEvents.
  EXPECT_NE(flushedLine(log).find("4 events due to 'PersistedEvents'"), std::string::npos) << flushedLine(log);
  // The loaded events come first, so "fresh" is at index 3.
  EXPECT_EQ(batches()[0].at(3)["_eventName"], Value("fresh"));
}

TEST_F(PZAppEventsFileTest, EndingTheApplicationWritesTheEventsUnlessAnUploadIsUnderWay) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  logNumbered(2, session);
  // Marked in flight by hand, so terminating writes no file.
  session->appEventsState()->setRequestInFlight(true);
  driver.terminate();
  EXPECT_FALSE(platform::FileManager::fileExists(PZAppEvents::persistenceFilePath()));
  session->appEventsState()->setRequestInFlight(false);
  // Launched again with the flag cleared, terminating now writes the two waiting events.
  ASSERT_TRUE(driver.launch(app));
  driver.terminate();
  const auto file = platform::FileManager::readContents(PZAppEvents::persistenceFilePath());
  ASSERT_TRUE(file);
  EXPECT_EQ((*platform::jsonDecode(std::string(file->begin(), file->end())))["events"].asArray().size(), 2u);
}

TEST_F(PZAppEventsFileTest, EventsWrittenBeforeTheEarlierOnesWereSentJoinThemInTheFile) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  logNumbered(3, session);
  driver.moveToBackground();
  // Events logged after the file was written stay buffered under explicit-only behaviour.
  PZAppEvents::logEvent("late0", std::nullopt, std::nullopt, session);
  PZAppEvents::logEvent("late1", std::nullopt, std::nullopt, session);
  driver.terminate();
  const auto stored = storedFile();
  std::vector<std::string> names;
  for (const auto& record : stored["events"].asArray()) names.push_back(record["event"]["_eventName"].asString());
  // On terminating, the new events are written behind those the file already holds, keeping their
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2", "late0", "late1"}));
}

TEST_F(PZAppEventsFileTest, TheJoinedFileKeepsToTheBufferAndFileCapsCountingTheRestAsSkipped) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  const auto& state = session->appEventsState();
  // One record that leaves the file just under its cap.
  const std::string bigRecord = R"({"event":{"_eventName":"big","v":")" +
                                std::string(PZAppEvents::kMaxPersistedFileBytes - 100, 'x') +
                                R"("},"isImplicit":false})";
  struct Case {
    std::string file;
    std::size_t events;  // in the file afterwards
    int skipped;
    const char* last;  // the last event's name
  } cases[] = {
      {recordsJson(PZSessionAppEventsState::kMaxBufferedEvents - 1), PZSessionAppEventsState::kMaxBufferedEvents, 2 + 1,
       "e0"},
      {recordsJson(1, bigRecord), 1, 2 + 2, "big"},
  };
  for (const auto& c : cases) {
    writeFile(c.file);
    logNumbered(2, session);
    // Called directly on the buffer, without leaving the foreground.
    PZAppEvents::persistAppEventsData(*state);
    const auto stored = storedFile();
    ASSERT_EQ(stored["events"].asArray().size(), c.events);
    EXPECT_EQ(stored["events"].asArray().back()["event"]["_eventName"], Value(c.last));
    EXPECT_EQ(stored["numSkipped"], Value(c.skipped));
    // The file never grows past its byte cap, whatever was joined.
    EXPECT_LE(*platform::FileManager::fileSize(PZAppEvents::persistenceFilePath()),
              PZAppEvents::kMaxPersistedFileBytes);
  }
}

TEST_F(PZAppEventsFileTest, EventsTheFileCannotTakeStayBufferedAndTheFailureIsLoggedOnce) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  const auto& state = session->appEventsState();
  const std::string path = PZAppEvents::persistenceFilePath();
  // A directory in the file's place: the file cannot be written.
  ASSERT_TRUE(platform::FileManager::createDirectory(path, platform::Intermediates::Create));
  const auto failures = [](const platform::LogCapture& log) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find("the file cannot be written") != std::string::npos;
    return count;
  };
  platform::LogCapture log;
  logNumbered(2, session);
  PZAppEvents::persistAppEventsData(*state);
  // A third event after the first failure: the next persist must keep it as well.
  PZAppEvents::logEvent("late", std::nullopt, std::nullopt, session);
  PZAppEvents::persistAppEventsData(*state);
  EXPECT_EQ(fvtest::bufferedAppEvents(session).size(), 3u) << "no event is lost";
  // Two failed writes, but the failure is logged only once in the run.
  EXPECT_EQ(failures(log), 1u);

  ASSERT_TRUE(platform::FileManager::removeItem(path));
  // Once the path is free, all three events are written in order and the buffer is emptied.
  PZAppEvents::persistAppEventsData(*state);
  EXPECT_TRUE(fvtest::bufferedAppEvents(session).empty());
  const auto stored = storedFile();
  std::vector<std::string> names;
  for (const auto& record : stored["events"].asArray()) names.push_back(record["event"]["_eventName"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "late"}));
}

TEST_F(PZAppEventsFileTest, ReturningToTheForegroundLoadsTheFileIntoTheLastSession) {
  auto session = userSession();
  PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior::ExplicitOnly);
  logNumbered(1, session);
  driver.moveToBackground();
  // Overwrites the file between background and foreground, so the loaded contents show what came
  // from the file.
  writeFile(recordsJson(2));  // in place of the file of the one waiting event
  driver.moveToForeground();
  // Returning to the foreground loads the file into the last session's buffer as in-flight events,
  // with its skipped count.
  EXPECT_EQ(session->appEventsState()->inFlightEvents().size(), 2u);
  EXPECT_EQ(session->appEventsState()->numSkippedEventsDueToFullBuffer(), 2);
}

TEST_F(PZAppEventsFileTest, LargeOrDamagedFilesCannotFloodTheBuffer) {
  auto session = userSession();
  auto events = PZAppEvents::singleton();
  const auto& state = session->appEventsState();

  // 100,000 records: 1000 are loaded, up to the buffer's cap, and the other 99,000 are added to
  // the file's skipped count of 2.
  writeFile(recordsJson(100'000, R"({"event":{}})"));
  EXPECT_TRUE(events->updateAppEventsStateWithPersistedData(session));
  EXPECT_EQ(state->inFlightEvents().size(), 1000u);
  EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 2 + 99'000);
  state->clearInFlightAndStats();

  // Damaged records are dropped: numbers, strings, arrays and records whose event isn't an object;
  // only "kept" is loaded.
  writeFile(R"({"numSkipped":1,"events":[5,"x",{"event":3},{"event":{"_eventName":"kept"}},[]]})");
  EXPECT_TRUE(events->updateAppEventsStateWithPersistedData(session));
  ASSERT_EQ(state->inFlightEvents().size(), 1u);
  EXPECT_EQ(state->inFlightEvents()[0]["event"]["_eventName"], Value("kept"));
  state->clearInFlightAndStats();

  // Over 5 MiB, larger than the 4 MiB cap (4u << 20 = 4,194,304 bytes): the file is deleted unread
  // and nothing is loaded.
  writeFile(R"({"numSkipped":1,"events":[)" + std::string(5u << 20, ' ') + "]}");
  EXPECT_FALSE(events->updateAppEventsStateWithPersistedData(session));
  EXPECT_FALSE(platform::FileManager::fileExists(PZAppEvents::persistenceFilePath()));
  EXPECT_TRUE(state->inFlightEvents().empty());

  // Text that is not JSON loads nothing and adds no skipped count.
  writeFile("not json");
  EXPECT_FALSE(events->updateAppEventsStateWithPersistedData(session));
  EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 0);
}

// --- Custom audience.

TEST_F(PZAppEventsTest, TheCustomAudienceRequestFollowsTrackingAndTheSession) {
  graph.addApp(fvtest::GraphService::App(kEventsAppID, "secret", kEventsClientToken));
  // Tracking can be switched off within the test, since the provider reads the flag at each call.
  bool tracking = true;
  platform::ScopedProvider identity(platform::advertisingIdentityProvider(), [&tracking] {
    return std::optional(platform::AdvertisingIdentity{kEventsAdvertiser, tracking});
  });
  auto loggedOut = PZSession::create(kEventsAppID, std::nullopt, std::nullopt,
                                     PZSessionTokenCachingStrategy::nullCacheInstance());
  auto user = userSession();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool user;
    std::optional<platform::Dictionary> parameters;  // nothing: no request
  };
  // App-token and anonymous sessions send the device id as "udid"; a user session sends no extra
  // parameters; tracking off, limited usage or restricted treatment give no request.
  const std::vector<Case> cases = {
      {"app token session", [] { PZSettings::setClientToken(std::string(kEventsClientToken)); }, false,
       platform::Dictionary{{"udid", kEventsAdvertiser}}},
      {"anonymous session", [] {}, false, platform::Dictionary{{"udid", kEventsAdvertiser}}},
      {"user session", [] {}, true, platform::Dictionary{}},
      {"tracking disallowed", [&tracking] { tracking = false; }, true, std::nullopt},
      {"limited usage", [] { PZSettings::setLimitEventAndDataUsage(true); }, true, std::nullopt},
      {"restricted treatment", [] { PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes); }, false,
       std::nullopt},
  };
  // Each case starts from a new shared instance and default settings, so that one case's sessions
  // or settings don't carry into the next.
  const auto restore = [&] {
    PZAppEvents::reset();
    tracking = true;
    PZSettings::setClientToken(std::nullopt);
    PZSettings::setLimitEventAndDataUsage(false);
    PZSettings::setRestrictedTreatment(PZRestrictedTreatment::No);
  };
  for (const auto& c : cases) {
    restore();
    c.arrange();
    // Logged-out cases use the session without a user token, whose request goes out on a session
    // the class made.
    auto request = PZRequest::requestForCustomAudienceThirdPartyID(c.user ? user : loggedOut);
    ASSERT_EQ(request != nullptr, c.parameters.has_value()) << c.what;
    if (!request) continue;
    EXPECT_EQ(request->graphPath(), "123/custom_audience_third_party_id") << c.what;
    EXPECT_EQ(request->HTTPMethod(), "GET") << c.what;
    EXPECT_FALSE(request->canCloseSessionOnError()) << c.what;
    platform::Dictionary parameters = request->parameters();
    // The migration bundle parameter is left out of the comparison.
    parameters.remove(kPZMigrationBundleKey);
    EXPECT_EQ(parameters, *c.parameters) << c.what;
    // Only the user session sends the request itself; the other cases send it from the class's own
    // session.
    EXPECT_EQ(request->session() == user, c.user) << c.what;
  }

  // Started on the user's session, the stand-in answers its id.
  restore();
  bool answered = false;
  // Started for real on the user's session, the service must answer with a result and no error.
  auto connection = PZRequestConnection::startForCustomAudienceThirdPartyID(
      user, [&](const auto&, const Value& result, const std::optional<platform::Error>& error) {
        answered = true;
        EXPECT_FALSE(error);
        EXPECT_FALSE(result.isNull());
      });
  ASSERT_TRUE(connection);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answered; }));
}

}  // namespace
}  // namespace fv
