/*
 * Tests PZSettings, a set of process-wide static settings. Each setting comes from an explicit
 * setter, else from the main bundle's info dictionary, else from a built-in default. The tests
 * also cover the install ping, which fetches the app's settings from the graph and then posts an
 * install activity. InstallPingTest drives the ping with a manual clock, scripted graph requests
 * that each test answers or fails by hand, and the current run loop, so timers fire only when
 * pumpAfter advances the clock. The tests read outcomes from the handler calls, the recorded
 * request list and two standard user-defaults keys.
 */
#include "social/base/PZSettings.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/base/PZError.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphObject.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using platform::Value;

// Each test holds its own ScopedFreshSocialClient for its lifetime, and every test below expects
// the settings to start at their defaults.
class PZSettingsTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
};

// The first read of an info-dictionary fallback is kept. Replacing the dictionary afterwards
// changes nothing until a setter clears the value.
TEST_F(PZSettingsTest, InfoPlistFallbacksAreReadOnceAndALaterSetterWins) {
  platform::Bundle::main().setInfoDictionary({{"PlazaAppID", "111"},
                                              {"PlazaDisplayName", "Ferro"},
                                              {"PlazaBundleName", "PlazaSDK"},
                                              {"PlazaUrlSchemeSuffix", "free"}});
  EXPECT_EQ(PZSettings::defaultAppID(), "111");
  EXPECT_EQ(PZSettings::defaultDisplayName(), "Ferro");
  EXPECT_EQ(PZSettings::resourceBundleName(), "PlazaSDK");
  EXPECT_EQ(PZSettings::defaultUrlSchemeSuffix(), "free");

  // The second dictionary has no bundle name or suffix entries; only the two re-read values are
  // checked, and both still answer the first dictionary's entries.
  platform::Bundle::main().setInfoDictionary({{"PlazaAppID", "222"}, {"PlazaDisplayName", "Other"}});
  EXPECT_EQ(PZSettings::defaultAppID(), "111");
  EXPECT_EQ(PZSettings::defaultDisplayName(), "Ferro");

  PZSettings::setDefaultAppID("333");
  EXPECT_EQ(PZSettings::defaultAppID(), "333");
  // Clearing what code set goes back to the Info.plist.
  PZSettings::setDefaultAppID(std::nullopt);
  // Clearing also drops the value kept from the first read, so this read sees the replaced
  // dictionary's "222", not the original "111".
  EXPECT_EQ(PZSettings::defaultAppID(), "222");
}

TEST_F(PZSettingsTest, AnEmptyInfoPlistEntryCountsAsNone) {
  // An empty string reads as absent: the optional getters answer nullopt, and the domain falls
  // back to its built-in "plaza.invalid" as if the entry were missing.
  platform::Bundle::main().setInfoDictionary({{"PlazaAppID", ""}, {"PlazaDomain", ""}, {"PlazaDisplayName", ""}});
  EXPECT_FALSE(PZSettings::defaultAppID());
  EXPECT_FALSE(PZSettings::defaultDisplayName());
  EXPECT_EQ(PZSettings::plazaDomain(), "plaza.invalid");
}

// With the info dictionary untouched, these are the built-in values; the logging set holds only
// "developer_errors".
TEST_F(PZSettingsTest, DefaultsOfTheOtherSettings) {
  EXPECT_EQ(PZSettings::sdkVersion(), "3.11.1");
  EXPECT_EQ(PZSettings::loggingBehavior(), PZSettings::LoggingBehaviors{"developer_errors"});
  EXPECT_FALSE(PZSettings::defaultAppID());
  EXPECT_FALSE(PZSettings::appVersion());
  EXPECT_FALSE(PZSettings::clientToken());
  EXPECT_FALSE(PZSettings::plazaDomainPart());
  EXPECT_EQ(PZSettings::restrictedTreatment(), PZRestrictedTreatment::No);
  EXPECT_FLOAT_EQ(PZSettings::defaultJPEGCompressionQuality(), 0.9f);
  EXPECT_TRUE(PZSettings::shouldAutoPublishInstall());
  EXPECT_FALSE(PZSettings::limitEventAndDataUsage());
}

TEST_F(PZSettingsTest, WhereTheSocialNetworkLivesIsConfiguration) {
  EXPECT_EQ(PZSettings::plazaDomain(), "plaza.invalid");
  EXPECT_EQ(PZSettings::developerSiteHostName(), "developers.plaza.invalid");
  EXPECT_EQ(PZSettings::webHostName(), "www.plaza.invalid");
  EXPECT_EQ(PZSettings::cdnHostSuffixes(), (std::vector<std::string>{"cdn.plaza.invalid", "static.plaza.invalid"}));

  // The settings are reset before the dictionary is replaced, so the reads below start over from
  // the new entries.
  PZSettings::reset();
  platform::Bundle::main().setInfoDictionary(
      {{"PlazaDomain", "graph.test"}, {"PlazaCDNHostSuffixes", Value::array({"media.test", 5})}});
  EXPECT_EQ(PZSettings::plazaDomain(), "graph.test");
  EXPECT_EQ(PZSettings::developerSiteHostName(), "developers.graph.test");
  EXPECT_EQ(PZSettings::cdnHostSuffixes(), std::vector<std::string>{"media.test"});

  PZSettings::setPlazaDomain("127.0.0.1.nip.test");
  PZSettings::setDeveloperSiteHostName("dev.example.test");
  EXPECT_EQ(PZSettings::plazaDomain(), "127.0.0.1.nip.test");
  EXPECT_EQ(PZSettings::developerSiteHostName(), "dev.example.test");
  EXPECT_EQ(PZSettings::webHostName(), "www.127.0.0.1.nip.test");
}

// The scheme is "pz" + app ID + suffix, and a nullopt argument takes the stored default. With
// defaults 9 and "lite", two nullopts give "pz9lite". An explicit empty suffix suppresses the
// default one, which gives "pz123" rather than "pz123lite".
TEST_F(PZSettingsTest, DefaultUrlSchemeJoinsAppIdAndSuffix) {
  EXPECT_EQ(PZSettings::defaultURLSchemeWithAppID("123", std::nullopt), "pz123");
  PZSettings::setDefaultAppID("9");
  PZSettings::setDefaultUrlSchemeSuffix("lite");
  EXPECT_EQ(PZSettings::defaultURLSchemeWithAppID(std::nullopt, std::nullopt), "pz9lite");
  EXPECT_EQ(PZSettings::defaultURLSchemeWithAppID("123", ""), "pz123");
}

// A feature mask is enabled only when every one of its bits is on. After the share-dialog flag,
// mask 1 passes but 3 fails. Adding the Open Graph flag makes 3 pass. Clearing bit 1 fails 3 again
// but leaves 2 on.
TEST_F(PZSettingsTest, BetaFeatureNeedsEveryAskedBit) {
  PZSettings::enableBetaFeature(kPZBetaFeatureShareDialog);
  EXPECT_TRUE(PZSettings::isBetaFeatureEnabled(1));
  EXPECT_FALSE(PZSettings::isBetaFeatureEnabled(3));
  PZSettings::enableBetaFeatures(kPZBetaFeatureOpenGraphShareDialog);
  EXPECT_TRUE(PZSettings::isBetaFeatureEnabled(3));
  PZSettings::disableBetaFeature(1);
  EXPECT_FALSE(PZSettings::isBetaFeatureEnabled(3));
  EXPECT_TRUE(PZSettings::isBetaFeatureEnabled(2));
}

// The second UserDefaults object is opened on the standard store's path and sees true, so the flag
// lives in that store and not only inside PZSettings.
TEST_F(PZSettingsTest, EventUsageLimitIsStoredWhereASecondPreferencesObjectSeesIt) {
  PZSettings::setLimitEventAndDataUsage(true);
  platform::UserDefaults second(platform::UserDefaults::standard().path());
  EXPECT_TRUE(second.boolForKey(kPZLimitEventUsageKey));
  EXPECT_TRUE(PZSettings::limitEventAndDataUsage());
}

// The setter answers the hook it replaces. Setting No leaves the session alone, while Yes calls
// the hook once.
TEST_F(PZSettingsTest, RestrictedTreatmentClosesTheActiveSession) {
  int closes = 0;
  auto previous = PZSettings::setCloseActiveSessionFunction([&] { ++closes; });
  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::No);
  EXPECT_EQ(closes, 0);
  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(PZSettings::restrictedTreatment(), PZRestrictedTreatment::Yes);
  // Restores the previous hook so that later tests do not call into this test's lambda.
  PZSettings::setCloseActiveSessionFunction(std::move(previous));
}

// --- The install ping.

constexpr const char* kAppID = "555";
// These defaults keys end in the app ID, matching kAppID. The first holds the date of the last
// completed ping, the second holds the last reply.
constexpr const char* kPingKey = "com.plaza.sdk:lastAttributionPing555";
constexpr const char* kResponseKey = "com.plaza.sdk:lastInstallResponse555";

class InstallPingTest : public PZSettingsTest {
 protected:
  // The manual clock is installed for the test's lifetime, so the ping's delay elapses only
  // through pumpAfter.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  // Records every graph request the settings code makes; tests complete them with answer or fail.
  fvtest::ScriptedGraphRequests graph;
  std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::current();

  struct Outcome {
    int calls = 0;
    Value response;
    std::optional<platform::Error> error;
  };

  // Gives every ping test an attribution ID; the test that needs no identifiers removes it.
  void SetUp() override { setAttributionID("attr-1"); }

  static void setAttributionID(const char* id) {
    platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString(id);
  }
  // Counts the calls and keeps the last response and error. outcome is captured by reference, so
  // it must outlive any call the ping can still make.
  static PZSettings::InstallHandler recordInto(Outcome& outcome) {
    return [&outcome](const Value& response, const std::optional<platform::Error>& error) {
      ++outcome.calls;
      outcome.response = response;
      outcome.error = error;
    };
  }
  // supports_attribution decides whether the ping goes on to post the install.
  static Value settingsReply(bool supportsAttribution) {
    return Value::dictionary({{"supports_attribution", supportsAttribution},
                              {"supports_implicit_sdk_logging", true},
                              {"suppress_native_ios_gdp", false},
                              {"name", "Ferro"}});
  }
  static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
  // Advances the manual clock, then runs one pass of the loop without waiting, so only timers
  // already due fire.
  void pumpAfter(platform::Duration step) {
    clock->advance(step);
    loop->runOnce(0s);
  }
  // at() throws when fewer requests were made, which fails the test instead of reading past the
  // end.
  std::shared_ptr<PZGraphObject> postedObject(std::size_t index) const {
    return graph.requests().at(index).graphObject;
  }
};

// With no app ID passed or set, the handler is called once, within the call, with the error, and
// no request is made.
TEST_F(InstallPingTest, WithoutAnAppIdTheExplicitPingFailsAtOnce) {
  Outcome outcome;
  PZSettings::publishInstall(std::nullopt, recordInto(outcome));
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), "com.plaza.sdk");
  EXPECT_EQ(outcome.error->code(), 10);
  EXPECT_EQ(outcome.error->localizedDescription(),
            "A valid App ID was not supplied or detected.  Please call with a valid App ID or configure the app "
            "correctly to include PZ App ID.");
  EXPECT_TRUE(graph.requests().empty());
}

// The ping is scheduled 100ms after the first trigger, and the second trigger neither restarts nor
// duplicates it. At 50+49=99ms nothing has been sent, and at 101ms there is exactly one request.
TEST_F(InstallPingTest, AutomaticPingRunsOnceATenthOfASecondAfterTheFirstTrigger) {
  PZSettings::setDefaultAppID(kAppID);
  PZSettings::autoPublishInstall(std::nullopt);
  pumpAfter(50ms);
  PZSettings::autoPublishInstall(std::nullopt);
  pumpAfter(49ms);
  EXPECT_TRUE(graph.requests().empty());
  pumpAfter(2ms);
  ASSERT_EQ(graph.requests().size(), 1u);
  EXPECT_EQ(graph.requests()[0].graphPath,
            "555?fields=supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name");
  EXPECT_EQ(graph.requests()[0].httpMethod, "GET");
  EXPECT_FALSE(graph.requests()[0].canCloseSessionOnError);

  // A reply that supports attribution leads straight to the POST, and auto_publish "1" marks the
  // automatic path.
  ASSERT_TRUE(graph.answer(settingsReply(true)));
  ASSERT_EQ(graph.requests().size(), 2u);
  EXPECT_EQ(graph.requests()[1].graphPath, "555/activities");
  EXPECT_EQ(graph.requests()[1].httpMethod, "POST");
  EXPECT_EQ(postedObject(1)->objectForKey("auto_publish"), Value("1"));
  ASSERT_TRUE(graph.answer(Value::dictionary({{"id", "ok"}})));
  // Only a successful POST stores the ping date.
  EXPECT_TRUE(defaults().objectForKey(kPingKey).isDate());

  // Ten seconds later there is still no new request, so the automatic ping ran once.
  pumpAfter(10s);
  EXPECT_EQ(graph.requests().size(), 2u);
}

// An advertising identity with tracking on is scripted here, and the usage limit turns
// application_tracking_enabled to "0". Every posted member is a string, and url_schemes is the
// JSON text of the scheme array. An explicit ping sends auto_publish "0".
TEST_F(InstallPingTest, PostCarriesTheMembersInOrder) {
  platform::ScopedProvider identity(platform::advertisingIdentityProvider(), [] {
    return std::optional(platform::AdvertisingIdentity{"6D92078A-8246-4BA4-AE5B-76104861E7DC", true});
  });
  platform::Bundle::main().setInfoDictionary(
      {{"CFBundleIdentifier", "io.ferrovane.app"},
       {"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz555"})}})})},
       {"CFBundleVersion", "42"},
       {"CFBundleShortVersionString", "1.2"}});
  PZSettings::setLimitEventAndDataUsage(true);

  PZSettings::publishInstall(std::string(kAppID));
  ASSERT_TRUE(graph.answer(settingsReply(true)));
  ASSERT_EQ(graph.requests().size(), 2u);
  EXPECT_EQ(postedObject(1)->jsonValue(),
            Value::dictionary({{"event", "MOBILE_APP_INSTALL"},
                               {"attribution", "attr-1"},
                               {"advertiser_id", "6D92078A-8246-4BA4-AE5B-76104861E7DC"},
                               {"advertiser_tracking_enabled", "1"},
                               {"application_tracking_enabled", "0"},
                               {"bundle_id", "io.ferrovane.app"},
                               {"url_schemes", "[\"pz555\"]"},
                               {"bundle_version", "42"},
                               {"bundle_short_version", "1.2"},
                               {"auto_publish", "0"}}));
}

// Any stored ping date counts as done. The handler gets the stored reply at once, with no error,
// and nothing is requested.
TEST_F(InstallPingTest, StoredPingAnswersTheStoredReplyAndSendsNothing) {
  defaults().setObject(kPingKey, Value(platform::Date::fromSeconds(1)));
  defaults().setObject(kResponseKey, Value::dictionary({{"id", "stored"}}));
  Outcome outcome;
  PZSettings::publishInstall(std::string(kAppID), recordInto(outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response, Value::dictionary({{"id", "stored"}}));
  EXPECT_TRUE(graph.requests().empty());
}

// With neither an attribution ID nor an advertiser ID, the ping fails before any request and
// stores no date.
TEST_F(InstallPingTest, WithoutIdentifiersNothingIsSentOrStored) {
  platform::Pasteboard::remove(kPZAttributionPasteboardName);
  Outcome outcome;
  PZSettings::publishInstall(std::string(kAppID), recordInto(outcome));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 10);
  EXPECT_EQ(outcome.error->localizedDescription(),
            "A valid attribution ID or advertiser ID was not found.  Publishing install when neither of them is "
            "present is a no-op.");
  EXPECT_TRUE(graph.requests().empty());
  EXPECT_TRUE(defaults().objectForKey(kPingKey).isNull());
}

// When attribution is unsupported, nothing is posted and the error names the configured developer
// host. The date is still stored, while the previous stored reply is deleted.
TEST_F(InstallPingTest, AppWithoutAttributionIsRecordedAndAnsweredWithTheDeveloperSite) {
  PZSettings::setDeveloperSiteHostName("developers.graph.test");
  defaults().setObject(kResponseKey, Value::dictionary({{"id", "old"}}));
  Outcome outcome;
  PZSettings::publishInstall(std::string(kAppID), recordInto(outcome));
  ASSERT_TRUE(graph.answer(settingsReply(false)));
  EXPECT_EQ(graph.requests().size(), 1u);
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 10);
  EXPECT_EQ(outcome.error->localizedDescription(),
            "The application has not enabled install insights.  To turn this on, go to developers.graph.test and "
            "enable install insights for the app.");
  EXPECT_TRUE(defaults().objectForKey(kPingKey).isDate());
  EXPECT_TRUE(defaults().objectForKey(kResponseKey).isNull());
}

// A failed settings fetch never calls the handler and stores no date.
TEST_F(InstallPingTest, FailedSettingsFetchEndsThePingQuietly) {
  Outcome outcome;
  PZSettings::publishInstall(std::string(kAppID), recordInto(outcome));
  ASSERT_TRUE(graph.fail(platform::Error("NSURLErrorDomain", -1009)));
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(graph.requests().size(), 1u);
  EXPECT_TRUE(defaults().objectForKey(kPingKey).isNull());
}

// A failed POST stores no date, so a later automatic trigger is accepted and scheduled again.
TEST_F(InstallPingTest, FailedPostLeavesNoRecordAndLetsTheAutomaticPingBeScheduledAgain) {
  PZSettings::autoPublishInstall(std::string(kAppID));
  pumpAfter(100ms);
  ASSERT_TRUE(graph.answer(settingsReply(true)));
  ASSERT_TRUE(graph.fail(platform::Error("NSURLErrorDomain", -1001)));
  EXPECT_TRUE(defaults().objectForKey(kPingKey).isNull());

  PZSettings::autoPublishInstall(std::string(kAppID));
  pumpAfter(100ms);
  // The settings are held now: the second try posts at once.
  ASSERT_EQ(graph.requests().size(), 3u);
  EXPECT_EQ(graph.requests()[2].graphPath, "555/activities");
}

// The explicit ping turns the automatic flag off at once, before any reply. The later automatic
// trigger therefore sends nothing, even though the explicit ping failed.
TEST_F(InstallPingTest, ExplicitPingTurnsTheAutomaticOneOff) {
  PZSettings::publishInstall(std::string(kAppID));
  EXPECT_FALSE(PZSettings::shouldAutoPublishInstall());
  ASSERT_TRUE(graph.fail(platform::Error("NSURLErrorDomain", -1009)));

  PZSettings::autoPublishInstall(std::string(kAppID));
  pumpAfter(1s);
  EXPECT_EQ(graph.requests().size(), 1u);
}

// Null members are stripped before storing, inside nested dictionaries and arrays too. Stripping
// them raises no logged failure, and a later ping is answered from the store without a request.
TEST_F(InstallPingTest, ReplyWithNullsIsStoredWithoutThemAndAnsweredLater) {
  Outcome first;
  PZSettings::publishInstall(std::string(kAppID), recordInto(first));
  ASSERT_TRUE(graph.answer(settingsReply(true)));
  const auto reply = PZGraphObject::initWrappingDictionary(platform::Dictionary{
      {"id", "1"},
      {"gone", Value()},
      {"nested", Value::dictionary({{"a", Value()}, {"b", 2}})},
      {"list", Value::array({Value(), 1})}});
  platform::LogCapture log;
  ASSERT_TRUE(graph.answer(Value(std::shared_ptr<platform::Object>(reply))));
  EXPECT_FALSE(log.contains("Failure after install publish"));
  ASSERT_EQ(first.calls, 1);
  EXPECT_FALSE(first.error);

  const Value stored = Value::dictionary(
      {{"id", "1"}, {"nested", Value::dictionary({{"b", 2}})}, {"list", Value::array({1})}});
  EXPECT_EQ(defaults().objectForKey(kResponseKey), stored);
  Outcome second;
  PZSettings::publishInstall(std::string(kAppID), recordInto(second));
  EXPECT_EQ(second.response, stored);
  EXPECT_EQ(graph.requests().size(), 2u);
}

}  // namespace
}  // namespace fv
