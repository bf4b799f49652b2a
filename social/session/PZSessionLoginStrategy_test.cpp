/*
 * Tests which login strategy PZSessionLoginStrategy::tryStrategiesInOrder picks for a set of
 * allowed methods. It also checks the calls that strategy makes on a RecordingLoginSession, the
 * client state each call carries, and the implicit events the shared PZSessionAuthLogger buffers
 * on that session. The fixture fixes app ID "123", installs a manual clock and captures the log.
 * NativeLoginTest adds a display name, a scripted app call and scripted graph requests, so the
 * app-settings fetch and the retry it triggers can be driven step by step. The last tests exercise
 * PZSessionUtility on its own: permission validation, login reply URLs, client state, expiry
 * dates, the e2e start time and required permissions.
 */
#include "social/session/PZSessionLoginStrategy.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/InProcessLibraries.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSessionAuthLogger.h"
#include "social/session/PZSessionUtility.h"

namespace fv {
namespace {

using fvtest::RecordingLoginSession;
using platform::Value;

class PZSessionLoginStrategyTest : public ::testing::Test {
 protected:
  // Settings are written before the session and logger exist. The logger is bound to this session,
  // so its events land in the session's buffered app events, which events() reads.
  PZSessionLoginStrategyTest() {
    PZSettings::setShouldAutoPublishInstall(false);
    PZSettings::setDefaultAppID("123");
    PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
    session = RecordingLoginSession::create();
    logger = std::make_shared<PZSessionAuthLogger>(session);
  }

  // Replaces the whole main bundle info dictionary with one URL type holding one scheme. A test
  // that never calls this has no scheme registered, which the web-view test below depends on.
  void registerUrlScheme(const char* scheme) {
    platform::Bundle::main().setInfoDictionary(
        {{"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({scheme})}})})}});
  }

  // Behaviour 0: the application, Safari and the web view.
  static PZSessionLoginStrategyParams params(PZLoginMethods methods = PZLoginMethods::forBehavior(
                                                 PZSessionLoginBehavior::WithFallbackToWebView)) {
    // Each allowed method maps one-to-one onto a try flag. The NoMethodAllowed test passes
    // PZLoginMethods{} to allow none of them.
    PZSessionLoginStrategyParams p;
    p.tryIntegratedAuth = methods.systemAccount;
    p.tryPZAppAuth = methods.plazaApp;
    p.trySafariAuth = methods.safari;
    p.tryFallback = methods.webView;
    p.permissions = {"email"};
    p.canFetchAppSettings = true;
    p.webParams = {{"client_id", "123"}};
    return p;
  }

  // Returns the strategy that accepted, or null when none did. Every offer logs through the one
  // fixture logger, so logger->ID() is the value expected in each client state.
  std::shared_ptr<PZSessionLoginStrategy> offer(PZSessionLoginStrategyParams& p) {
    return PZSessionLoginStrategy::tryStrategiesInOrder(p, session, *logger);
  }

  // The implicit events logged so far: name and parameters.
  std::vector<std::pair<std::string, platform::Dictionary>> events() const {
    // Only implicit events are kept, in buffered order, so an index in a test is the order in
    // which the strategies logged.
    std::vector<std::pair<std::string, platform::Dictionary>> out;
    for (const auto& event : fvtest::bufferedAppEvents(session)) {
      if (event.implicit) out.emplace_back(event.name, event.parameters);
    }
    return out;
  }

  // Members are built in declaration order, and all of them exist before the constructor body
  // runs. The client is reset first, and clock is built before useClock installs it.
  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::LogCapture log;
  std::shared_ptr<RecordingLoginSession> session;
  std::shared_ptr<PZSessionAuthLogger> logger;
};

TEST_F(PZSessionLoginStrategyTest, WithoutADisplayNameOrAnApplicationForTheAppSchemeSafariStarts) {
  registerUrlScheme("pz123");
  session->opensApplication = false;  // nothing opens "pzauth"
  session->opensSafari = true;
  auto p = params();
  auto accepted = offer(p);

  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->methodName(), "browser_auth");
  // The order of methods() shows the application was tried, failed to open, and only then Safari.
  EXPECT_EQ(session->methods(), (std::vector<std::string>{"application", "safari"}));
  // Each road out of the application carries its own method and the log's id.
  auto calls = session->calls();
  // calls[1] is the Safari call. Its query arguments hold a client state naming browser_auth, the
  // logger ID and the open/active flags.
  auto state = PZSessionUtility::clientStateFromQueryParams(calls[1].arguments);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get("3_method"), Value("browser_auth"));
  EXPECT_EQ(state->get("0_auth_logger_id"), Value(logger->ID()));
  EXPECT_EQ(state->get("is_open_session"), Value(true));
  EXPECT_EQ(state->get("is_active_session"), Value(false));
  // The application attempt carried its own method name even though it did not open.
  EXPECT_EQ(PZSessionUtility::clientStateFromQueryParams(calls[0].arguments)->get("3_method"),
            Value("pz_application_web_auth"));

  auto logged = events();
  // Only one implicit event is logged: the start of the method that was accepted.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "pz_mobile_login_method_start");
  EXPECT_EQ(logged[0].second.get("3_method"), Value("browser_auth"));
  // The extras arrive as a JSON string inside the event parameters. With no display name set,
  // pListPlazaDisplayName reads "<missing>", and with no account store the last flag is false.
  auto extras = PZUtility::simpleJSONDecode(logged[0].second.get("6_extras").asString());
  ASSERT_TRUE(extras);
  EXPECT_EQ((*extras)["pListPlazaDisplayName"], Value("<missing>"));
  EXPECT_EQ((*extras)["isURLSchemeRegistered"], Value(true));
  EXPECT_EQ((*extras)["isMultitaskingSupported"], Value(true));
  EXPECT_EQ((*extras)["systemAccountStoreAvailable"], Value(false));
}

// No scheme is registered, so both app-switching methods are refused with the logged message. Only
// the inline login dialog is called.
TEST_F(PZSessionLoginStrategyTest, WithoutARegisteredSchemeTheInlineWebViewStarts) {
  auto p = params();
  auto accepted = offer(p);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->methodName(), "fallback_auth");
  EXPECT_EQ(session->methods(), std::vector<std::string>{"loginDialog"});
  EXPECT_TRUE(log.contains("Cannot use the Plaza app or Safari to authorize, pz123 is not registered as a URL Scheme"));
  EXPECT_EQ(events().at(0).second.get("3_method"), Value("fallback_auth"));
}

TEST_F(PZSessionLoginStrategyTest, NoMethodAllowedStartsNothing) {
  registerUrlScheme("pz123");
  // A Safari type is made pending first, so the check at the end shows that the strategy run
  // cleared it even though nothing started.
  session->setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::Safari);
  auto p = params(PZLoginMethods{});
  EXPECT_FALSE(offer(p));
  EXPECT_TRUE(session->calls().empty());
  EXPECT_TRUE(events().empty());
  // The app-switching strategy found nothing to start.
  EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), PZSessionLoginType::None);
}

TEST_F(PZSessionLoginStrategyTest, TheSystemAccountIsUsedOnlyWhenItsStoreIsThere) {
  // Only the system account remains allowed. Without ScopedSystemAccounts there is no store, so
  // the first offer is refused.
  auto p = params(PZLoginMethods::forBehavior(PZSessionLoginBehavior::UseSystemAccountIfPresent));
  p.tryPZAppAuth = p.trySafariAuth = false;
  EXPECT_FALSE(offer(p));

  // The scoped accounts provide a store until the end of the test, so the next offer can use it.
  fvtest::ScopedSystemAccounts accounts;
  p.defaultAudience = PZSessionDefaultAudience::Friends;
  auto accepted = offer(p);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->methodName(), "integrated_auth");
  auto calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "systemAccount");
  // The Friends audience reaches the systemAccount call as the number 20, with reauthorize false.
  EXPECT_EQ(calls[0].arguments.get("audience"), Value(20));
  EXPECT_EQ(calls[0].arguments.get("reauthorize"), Value(false));

  // A re-authorisation goes through the system account only for a token it
  // gave.
  p.isReauthorize = true;
  EXPECT_FALSE(offer(p));
}

class NativeLoginTest : public PZSessionLoginStrategyTest {
 protected:
  // Registering pz123 and naming the app "Ferro" prepares the native strategy. nativeCall "call-1"
  // is the app call the session hands back, and its ID shows up in the logged extras.
  NativeLoginTest() {
    registerUrlScheme("pz123");
    PZSettings::setDefaultDisplayName("Ferro");
    session->nativeCall = std::make_shared<fvtest::ScriptedAppCall>("call-1");
  }
  // A retried attempt is offered to the strategies again; what took it is
  // kept in secondRounds.
  void retryByOfferingAgain() {
    // The retry builds fresh params and maps the fetch flag onto canFetchAppSettings. The second
    // round therefore cannot fetch again, which graph.requests() staying at one confirms.
    session->onRetry = [this](PZAppSettingsFetch fetch) {
      auto p = params();
      p.canFetchAppSettings = fetch == PZAppSettingsFetch::Allowed;
      secondRounds.push_back(offer(p));
    };
  }

  // Graph requests stay pending until answer() or fail() is called, so a test decides when the
  // settings fetch completes.
  fvtest::ScriptedGraphRequests graph;
  std::vector<std::shared_ptr<PZSessionLoginStrategy>> secondRounds;
};

TEST_F(NativeLoginTest, WithoutSettingsItAcceptsFetchesThemAndRetriesOnceWithoutFetching) {
  retryByOfferingAgain();
  auto p = params();
  auto accepted = offer(p);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->methodName(), "pz_application_native_auth");
  // With no app settings cached, the native strategy accepts by starting a settings fetch. It
  // makes no session call until that fetch is answered.
  EXPECT_TRUE(session->calls().empty());  // nothing started yet
  ASSERT_EQ(graph.requests().size(), 1u);
  EXPECT_EQ(graph.requests()[0].graphPath,
            "123?fields=supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name");

  // Answering the fetch runs the retry before answer() returns, so secondRounds already holds one
  // entry.
  ASSERT_TRUE(graph.answer(Value::dictionary({{"name", "Ferro"}})));
  ASSERT_EQ(secondRounds.size(), 1u);
  ASSERT_TRUE(secondRounds[0]);
  EXPECT_EQ(secondRounds[0]->methodName(), "pz_application_native_auth");
  // retryableAuthorize records the retry request, with fetching disallowed. The second round's
  // native call follows it.
  EXPECT_EQ(session->methods(), (std::vector<std::string>{"retryableAuthorize", "native"}));
  const auto calls = session->calls();
  EXPECT_EQ(calls[0].arguments.get("canFetchAppSettings"), Value(false));
  EXPECT_EQ(calls[0].arguments.get("permissions"), Value("email"));
  // The native call's client state is exactly the method and the logger ID. The Safari state
  // checked earlier also carried open and active flags.
  EXPECT_EQ(calls[1].arguments.get("clientState"),
            Value::dictionary({{"3_method", "pz_application_native_auth"}, {"0_auth_logger_id", logger->ID()}}));
  EXPECT_EQ(graph.requests().size(), 1u);
  auto extras = PZUtility::simpleJSONDecode(events().back().second.get("6_extras").asString());
  EXPECT_EQ((*extras)["native_auth_appcall_id"], Value("call-1"));
  // hasFetchedAppSettings is 1 and serverAppName is the name from the answered reply.
  EXPECT_EQ((*extras)["hasFetchedAppSettings"], Value(1));
  EXPECT_EQ((*extras)["serverAppName"], Value("Ferro"));
}

TEST_F(NativeLoginTest, AFailedFetchLeavesTheSecondRoundToTheNextMethods) {
  // The application can open here, so once the failed fetch rules out native login the second
  // round falls through to the application's web login without fetching again.
  session->opensApplication = true;
  retryByOfferingAgain();
  auto p = params();
  ASSERT_TRUE(offer(p));
  ASSERT_TRUE(graph.fail(platform::Error("net", -1)));
  ASSERT_EQ(secondRounds.size(), 1u);
  ASSERT_TRUE(secondRounds[0]);
  EXPECT_EQ(secondRounds[0]->methodName(), "pz_application_web_auth");
  EXPECT_EQ(graph.requests().size(), 1u);
}

TEST_F(NativeLoginTest, SettingsDecideWhetherTheNativeDialogIsTried) {
  struct Case {
    const char* what;
    Value reply;
    std::optional<std::string> sessionAppID;
    bool native;
    bool mismatchLogged;
  };
  // Each case gives the settings reply, the session's app ID, whether native login is tried and
  // whether a name mismatch is logged. A missing name counts as a mismatch.
  // suppress_native_ios_gdp, or a session for app "456", refuses native login without logging one.
  const Case cases[] = {
      {"matching name", Value::dictionary({{"name", "Ferro"}}), std::nullopt, true, false},
      {"other name", Value::dictionary({{"name", "Other"}}), std::nullopt, true, true},
      {"no name", Value::dictionary({}), std::nullopt, true, true},
      {"suppressed", Value::dictionary({{"name", "Ferro"}, {"suppress_native_ios_gdp", true}}), std::nullopt, false,
       false},
      {"another app's session", Value::dictionary({{"name", "Ferro"}}), "456", false, false},
  };
  for (const auto& c : cases) {
    // Each case resets PZUtility, registers the scheme again, then fills the settings cache by
    // answering a fetch for "123". The strategy then finds settings already present.
    PZUtility::reset();
    registerUrlScheme("pz123");
    PZUtility::fetchAppSettings("123", {});
    ASSERT_TRUE(graph.answer(c.reply)) << c.what;
    // The log is cleared after the fetch, so the mismatch check sees only what the strategy wrote.
    log.clear();
    // A separate session lets the app ID differ per case, while the fixture's logger is still
    // used.
    auto subject = RecordingLoginSession::create(c.sessionAppID.value_or("123"));
    subject->nativeCall = std::make_shared<fvtest::ScriptedAppCall>("call-2");
    PZSessionLoginStrategyParams p = params();
    PZSessionPlazaAppNativeLoginStategy native;
    EXPECT_EQ(native.tryPerformAuthorizeWithParams(p, subject, *logger), c.native) << c.what;
    EXPECT_EQ(log.contains("PLIST entry for PlazaDisplayName does not match Plaza app name."), c.mismatchLogged)
        << c.what;
    EXPECT_EQ(logger->extras().contains("nameMismatch"), c.mismatchLogged) << c.what;
    // Logs a throwaway event so the extras gathered in this case are used up before the next case
    // checks for nameMismatch.
    logger->logEvent("drain", logger->newEventParameters());
  }
  // No call made: refused.
  session->nativeCall = nullptr;
  auto p = params();
  // With no native call available, the strategy refuses.
  EXPECT_FALSE(PZSessionPlazaAppNativeLoginStategy().tryPerformAuthorizeWithParams(p, session, *logger));
}

// --- Permission checks.

TEST_F(PZSessionLoginStrategyTest, PublishRequestsNeedAnAudienceOnlyWithTheSystemAccount) {
  const std::vector<std::string> publish{"publish_actions"};
  // raised returns the text of what the call raised, or "" when it raised nothing. Publish
  // permissions with no audience raise only while the system account is allowed. A real audience,
  // a disallowed system account or an empty list all pass.
  EXPECT_NE(fvtest::raised([&] {
              PZSessionUtility::validateRequestForPermissions(publish, PZSessionDefaultAudience::None,
                                                              PZSystemAccountUse::Allowed, PZPermissionsKind::Publish);
            }),
            "");
  for (auto audience : {PZSessionDefaultAudience::JustMe, PZSessionDefaultAudience::Friends,
                        PZSessionDefaultAudience::Everyone}) {
    EXPECT_EQ(fvtest::raised([&] {
                PZSessionUtility::validateRequestForPermissions(publish, audience, PZSystemAccountUse::Allowed,
                                                                PZPermissionsKind::Publish);
              }),
              "");
  }
  EXPECT_EQ(fvtest::raised([&] {
              PZSessionUtility::validateRequestForPermissions(publish, PZSessionDefaultAudience::None,
                                                              PZSystemAccountUse::Disallowed,
                                                              PZPermissionsKind::Publish);
            }),
            "");
  EXPECT_EQ(fvtest::raised([&] {
              PZSessionUtility::validateRequestForPermissions({}, PZSessionDefaultAudience::None,
                                                              PZSystemAccountUse::Allowed, PZPermissionsKind::Publish);
            }),
            "");
}

TEST_F(PZSessionLoginStrategyTest, MixedPermissionListsAreLoggedAndReadListsWithPublishRaise) {
  // The return value reports whether something was logged. Only a mixed list logs: publish with
  // read, or read with publish or manage.
  EXPECT_TRUE(PZSessionUtility::logIfFoundUnexpectedPermissions({"publish_actions", "email"}, PZPermissionsKind::Publish));
  EXPECT_TRUE(log.contains(
      "PZSession: a permission request for publish or manage permissions contains unexpected read permissions"));
  EXPECT_FALSE(PZSessionUtility::logIfFoundUnexpectedPermissions({"publish_actions"}, PZPermissionsKind::Publish));
  EXPECT_FALSE(PZSessionUtility::logIfFoundUnexpectedPermissions({"email"}, PZPermissionsKind::Read));

  log.clear();
  // A read request holding a manage permission both logs and raises. The reverse mix, a publish
  // request holding a read permission, is only logged.
  EXPECT_EQ(fvtest::raised([] {
              PZSessionUtility::validateRequestForPermissions({"email", "manage_pages"}, PZSessionDefaultAudience::None,
                                                              PZSystemAccountUse::Allowed, PZPermissionsKind::Read);
            }),
            "com.plaza.sdk:InvalidOperationException: PZSession: Publish or manage permissions are not permitted to "
            "to be requested with read permissions.");
  EXPECT_TRUE(log.contains(
      "PZSession: a permission request for read permissions contains unexpected publish or manage permissions"));
  // A publish request with a read permission is only logged.
  EXPECT_EQ(fvtest::raised([] {
              PZSessionUtility::validateRequestForPermissions({"publish_actions", "email"},
                                                              PZSessionDefaultAudience::Friends,
                                                              PZSystemAccountUse::Allowed, PZPermissionsKind::Publish);
            }),
            "");
}

// --- Session utilities.

TEST(PZSessionUtilityTest, LoginReplyUrls) {
  fvtest::ScopedFreshSocialClient fresh;
  struct Case {
    const char* url;
    std::optional<std::string> appID;
    std::optional<std::string> suffix;
    bool isReply;
  };
  // A reply needs the host "authorize", with an optional trailing slash. With an app ID, the
  // scheme must be exactly "pz" + ID + suffix, so "pz123x" needs suffix "x" and "pz1234" never
  // matches. With no app ID, any scheme is accepted.
  const Case cases[] = {
      {"pz123://authorize#access_token=a", "123", std::nullopt, true},
      {"pz123://authorize/?access_token=a", "123", std::nullopt, true},
      {"pz123://authorize", "123", std::nullopt, true},
      {"pz123x://authorize#access_token=a", "123", "x", true},
      {"pz123x://authorize#access_token=a", "123", std::nullopt, false},
      {"pz1234://authorize#access_token=a", "123", std::nullopt, false},
      {"pz123://authorized#access_token=a", "123", std::nullopt, false},
      {"pz123://bridge?x=1", "123", std::nullopt, false},
      {"pz999://authorize#a=1", std::nullopt, std::nullopt, true},
      {"anything://authorize?a=1", std::nullopt, std::nullopt, true},
      {"pz999://bridge?a=1", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto url = platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(PZSessionUtility::queryParamsFromLoginURL(*url, c.appID, c.suffix).has_value(), c.isReply) << c.url;
  }
  // The query and the fragment are merged, and the fragment wins on a repeated key: a=1 in the
  // query and a=2 in the fragment give a=2.
  auto params = PZSessionUtility::queryParamsFromLoginURL(
      *platform::Url::parse("pz123://authorize?a=1#access_token=tok&a=2"), std::string("123"), std::nullopt);
  EXPECT_EQ(*params, (platform::Dictionary{{"a", "2"}, {"access_token", "tok"}}));
}

TEST(PZSessionUtilityTest, ClientStateCountsOnlyWithItsMark) {
  fvtest::ScopedFreshSocialClient fresh;
  struct Case {
    const char* state;
    bool counts;
  };
  // Only a JSON object carrying the "com.plaza.sdk_client_state" mark counts. An unmarked object,
  // text that is not JSON, a JSON array and a missing state all do not.
  const Case cases[] = {
      {R"({"com.plaza.sdk_client_state":true,"is_open_session":true,"3_method":"browser_auth"})", true},
      {R"({"is_open_session":true})", false},
      {"not json", false},
      {"[1,2]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PZSessionUtility::clientStateFromQueryParams({{"state", c.state}}).has_value(), c.counts) << c.state;
  }
  EXPECT_FALSE(PZSessionUtility::clientStateFromQueryParams({}));

  // Marked as opening a session, but carrying no nonce of a login started
  // here (the genuine reply is in PZSessionLogin_test.cpp).
  EXPECT_FALSE(PZSessionUtility::isOpenSessionResponseURL(*platform::Url::parse(
      "pz1://authorize#state=%7B%22com.plaza.sdk_client_state%22%3Atrue%2C%22is_open_session%22%3Atrue%7D")));
  EXPECT_FALSE(PZSessionUtility::isOpenSessionResponseURL(
      *platform::Url::parse("pz1://authorize#state=%7B%22is_open_session%22%3Atrue%7D")));
  // With no state at all, the URL is not an open-session reply either.
  EXPECT_FALSE(PZSessionUtility::isOpenSessionResponseURL(*platform::Url::parse("pz1://authorize")));
}

TEST(PZSessionUtilityTest, ExpiryAndStartTimeOfAReply) {
  fvtest::ScopedFreshSocialClient fresh;
  // The clock starts a quarter second past a whole second, so the e2e value below shows that the
  // milliseconds are kept.
  auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'400'000'000.25));
  platform::ScopedClock useClock(clock);
  const platform::Date now = clock->now();
  struct Case {
    platform::Dictionary params;
    platform::Date expected;
  };
  // expires_in, given as text or number, counts from now. expires is absolute. expires_in "0"
  // yields to expires. Text that does not parse, or no key at all, gives the distant future.
  const Case cases[] = {
      {{{"expires_in", "3600"}}, now.addingSeconds(3600)},
      {{{"expires_in", 60}}, now.addingSeconds(60)},
      {{{"expires", "1500000000"}}, platform::Date::fromSeconds(1'500'000'000)},
      {{{"expires_in", "0"}, {"expires", "1500000000"}}, platform::Date::fromSeconds(1'500'000'000)},
      {{{"expires_in", "soon"}}, platform::kDistantFuture},
      {{}, platform::kDistantFuture},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PZSessionUtility::expirationDateFromResponseParams(c.params), c.expected)
        << Value(c.params).description();
  }

  platform::Dictionary params{{"client_id", "1"}};
  PZSessionUtility::addWebLoginStartTimeToParams(params);
  // init is the clock in whole milliseconds: 1,400,000,000.25 s × 1000 = 1,400,000,000,250.
  EXPECT_EQ(params.get("e2e"), Value(R"({"init":1400000000250})"));

  // The result is true when every required permission is in the granted list. An empty requirement
  // passes even with no list, and any requirement fails when there is no list.
  EXPECT_TRUE(PZSessionUtility::areRequiredPermissions({}, std::nullopt));
  EXPECT_TRUE(PZSessionUtility::areRequiredPermissions({"a"}, std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(PZSessionUtility::areRequiredPermissions({"a", "c"}, std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(PZSessionUtility::areRequiredPermissions({"a"}, std::nullopt));
}

}  // namespace
}  // namespace fv
