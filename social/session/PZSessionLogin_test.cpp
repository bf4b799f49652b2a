// The interactive login roads of a session, end to end: the URL the session
// opens, the reply the login page sends back, and the state, token record
// and errors that follow. The login page is played here from the opened URL
// (its "state" echoed, tokens issued by the graph service stand-in, which
// also answers the re-authorisation checks).

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/device/AccountStore.h"
#include "social/appevents/PZAppEvents.h"
#include "social/base/PZError.h"
#include "social/session/PZSystemAccountStoreAdapter.h"
#include "social/session/PZLoginNonce.h"
#include "social/requests/PZRequest.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionUtility.h"
#include "social/base/PZUtility.h"
#include "social/SocialTestSupport.h"

namespace fv {
namespace {

using platform::Value;
using S = PZSessionState;

// A session whose opened URLs are kept (and answered as opened or not).
class UrlRecordingSession : public PZSession {
 public:
  // Each session made here gets no default audience, an empty fourth argument and the caching
  // strategy from nullCacheInstance. make() supplies app ID "123" and {"email"} by default.
  UrlRecordingSession(std::optional<std::string> appID, std::optional<Permissions> permissions)
      : PZSession(std::move(appID), std::move(permissions), PZSessionDefaultAudience::None, std::nullopt,
                  PZSessionTokenCachingStrategy::nullCacheInstance()) {}
  static std::shared_ptr<UrlRecordingSession> make(Permissions permissions = {"email"}) {
    return makeSession<UrlRecordingSession>(std::string("123"), std::move(permissions));
  }
  // Records every URL opened. URLs beginning "pzauth", which includes "pzauth2", open only when
  // opensPlazaApp is set. Any other URL, such as the Safari one, always opens, and this choice
  // decides which road the login takes.
  bool tryOpenURL(const std::string& url) override {
    opened.push_back(url);
    return url.starts_with("pzauth") ? opensPlazaApp : true;
  }
  // For a session that stands for a restarted process: opening, with no
  // attempt of its own.
  void beginOpeningWithoutLogin() { transitionToState(S::CreatedOpening, nullptr, PZTokenCacheWrite::Skip); }

  std::vector<std::string> opened;
  bool opensPlazaApp = false;
};

// An inline dialog that only records that it was shown.
class ShownLoginDialog : public PZInlineLoginDialog {
 public:
  void show() override { ++shown; }
  int shown = 0;
};

class InlineDialogServices : public fvtest::ScriptedDialogServices {
 public:
  // Keeps the URL, parameters and delegate of the last dialog requested, so a test can read the
  // state it was given and answer through the delegate. The delegate is weak and must be locked
  // while the session lives.
  std::shared_ptr<PZInlineLoginDialog> makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                 std::weak_ptr<PZLoginDialogDelegate> delegate) override {
    dialogUrl = url;
    dialogParams = params;
    dialogDelegate = std::move(delegate);
    dialog = std::make_shared<ShownLoginDialog>();
    return dialog;
  }
  std::string dialogUrl;
  platform::Dictionary dialogParams;
  std::weak_ptr<PZLoginDialogDelegate> dialogDelegate;
  std::shared_ptr<ShownLoginDialog> dialog;
};

struct HandlerSeen {
  // states records every state passed to the handler, in order. error keeps only the last one.
  std::vector<S> states;
  std::optional<platform::Error> error;
};

class PZSessionLoginTest : public fvtest::GraphServiceClientTest {
 protected:
  void SetUp() override {
    GraphServiceClientTest::SetUp();
    PZSettings::setDefaultAppID("123");
    PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
    // Every session in this fixture has scheme "pz123" registered for app "123", and the recording
    // dialog services are installed before any session is made.
    platform::Bundle::main().setInfoDictionary(
        {{"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz123"})}})})}});
    services = std::make_shared<InlineDialogServices>();
    PZDialogServices::setCurrent(services);
  }

  PZSession::StateHandler handler(HandlerSeen& seen) {
    // The handler captures seen by reference, so seen must outlive every call the session makes to
    // it. Each test keeps both in one scope.
    return [&seen](const std::shared_ptr<PZSession>&, S state, const std::optional<platform::Error>& error) {
      seen.states.push_back(state);
      seen.error = error;
    };
  }

  static platform::Dictionary queryOf(const std::string& url) {
    return PZUtility::queryParamsDictionaryFromPZURL(*platform::Url::parse(url));
  }
  static std::string reasonOf(const std::optional<platform::Error>& error) {
    // "none" stands for no error. Otherwise the result is the login-failed reason from the error's
    // userInfo.
    return error ? error->userInfo().get(kPZErrorLoginFailedReason).asString() : "none";
  }

  // The login page's answer to an opened login URL: its redirect with the
  // outcome in the fragment and the state echoed.
  static std::string replyTo(const std::string& openedUrl, const platform::Dictionary& outcome,
                             const std::string& redirect = "pz123://authorize") {
    platform::Dictionary fragment = outcome;
    const Value state = queryOf(openedUrl).get("state");
    if (state.isString()) fragment.set("state", state);
    return redirect + "#" + PZUtility::stringBySerializingQueryParameters(fragment);
  }

  // A login reply, as the browser hands it back.
  bool reply(PZSession& session, const std::string& url) {
    // Returns whether the session handled the URL. "fvtest.browser" is passed as the source
    // application.
    return session.handleOpenURL(*platform::Url::parse(url), "fvtest.browser");
  }

  // Tokens the graph issues for kGraphUserId on app "123" with the email permission, so the
  // session's checks of the token succeed.
  std::string token(const std::string& user = kGraphUserId) { return graph.issueToken(user, "123", {"email"}); }

  std::shared_ptr<InlineDialogServices> services;
  platform::LogCapture log;
};

// --- Roads that leave the application.

TEST_F(PZSessionLoginTest, SafariRepliesEndTheOpeningAsTheyMust) {
  const std::string granted = token();
  struct Case {
    const char* what;
    platform::Dictionary outcome;
    S state;
    std::string reason;
    std::vector<std::string> permissions;
    double expiresIn;  // < 0: never
  };
  // expiresIn -1 means no expiry, -2 means the absolute "expires" value, and any other value is
  // seconds from now.
  const Case cases[] = {
      {"granted scopes", {{"access_token", granted}, {"expires_in", "3600"}, {"granted_scopes", "email,user_likes"}},
       S::Open, "none", {"email", "user_likes"}, 3600},
      {"no scopes, no expiry", {{"access_token", granted}}, S::Open, "none", {"email"}, -1},
      {"expires", {{"access_token", granted}, {"expires", "2000000000"}}, S::Open, "none", {"email"}, -2},
      {"denied", {{"error", "access_denied"}}, S::ClosedLoginFailed, "com.plaza.sdk:UserLoginCancelled", {}, 0},
      {"message", {{"error", "x"}, {"error_code", "190"}, {"error_message", "Broken"}}, S::ClosedLoginFailed,
       "com.plaza.sdk:UserLoginOtherError", {}, 0},
  };
  for (const auto& c : cases) {
    auto session = UrlRecordingSession::make();
    HandlerSeen seen;
    session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, handler(seen));
    // WithNoFallbackToWebView tries the application first. opensPlazaApp is false, so that fails
    // and Safari opens second.
    ASSERT_EQ(session->opened.size(), 2u) << c.what;  // the application first, then Safari
    EXPECT_TRUE(session->opened[0].starts_with("pzauth://authorize?")) << c.what;
    const std::string& safari = session->opened[1];
    EXPECT_TRUE(safari.starts_with(PZUtility::dialogBaseURL() + "oauth?")) << safari;
    EXPECT_EQ(queryOf(safari).get("redirect_uri"), Value("pz123://authorize"));
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), PZSessionLoginType::Safari);

    // The reply echoes the state of the Safari URL, so it matches this session's pending attempt.
    EXPECT_TRUE(reply(*session, replyTo(safari, c.outcome))) << c.what;
    EXPECT_EQ(seen.states, (std::vector<S>{c.state})) << c.what;
    EXPECT_EQ(reasonOf(seen.error), c.reason) << c.what;
    if (c.state != S::Open) continue;
    const auto record = session->accessTokenData();
    EXPECT_EQ(record->loginType(), PZSessionLoginType::Safari) << c.what;
    // granted_scopes replaces the requested permissions. Without it, the requested {"email"} is
    // kept.
    EXPECT_EQ(record->permissions(), std::optional(c.permissions)) << c.what;
    if (c.expiresIn == -1) {
      EXPECT_EQ(record->expirationDate(), platform::kDistantFuture) << c.what;
    } else if (c.expiresIn == -2) {
      EXPECT_EQ(record->expirationDate().secondsSince1970, 2000000000.0) << c.what;
    } else {
      // The manual clock has not moved, so the token's remaining time equals expires_in exactly.
      EXPECT_EQ(record->expirationDate().secondsSince(clock->now()), c.expiresIn) << c.what;
    }
  }
  // The denial carries the page's error as the inner reason.
  auto session = UrlRecordingSession::make();
  HandlerSeen seen;
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, handler(seen));
  reply(*session, replyTo(session->opened.back(), {{"error", "access_denied"}}));
  // The page's "access_denied" is wrapped as the inner error under kPZErrorInnerErrorKey.
  const auto inner = platform::errorFromValue(seen.error->userInfo().get(kPZErrorInnerErrorKey));
  ASSERT_TRUE(inner);
  EXPECT_EQ(reasonOf(inner), "access_denied");
  // No log line holds a token that arrived.
  EXPECT_FALSE(log.contains(granted));
}

TEST_F(PZSessionLoginTest, TheApplicationsWebLoginIsTakenWhenItOpens) {
  auto session = UrlRecordingSession::make();
  session->opensPlazaApp = true;
  // Suffix "lite" makes the reply scheme "pz123lite", so the bundle is registered again to match
  // it.
  session->setUrlSchemeSuffix("lite");
  platform::Bundle::main().setInfoDictionary(
      {{"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz123lite"})}})})}});
  session->openWithBehavior(PZSessionLoginBehavior::WithFallbackToWebView, nullptr);
  ASSERT_EQ(session->opened.size(), 1u);
  const std::string& opened = session->opened[0];
  EXPECT_TRUE(opened.starts_with("pzauth2://authorize?")) << opened;
  const auto params = queryOf(opened);
  EXPECT_EQ(params.get("local_client_id"), Value("lite"));
  EXPECT_EQ(params.get("redirect_uri"), Value("pzconnect://success"));
  EXPECT_EQ(params.get("scope"), Value("email"));
  EXPECT_TRUE(params.get("e2e").isString());

  // The reply comes back on the suffixed scheme and is recorded as a login through the
  // application.
  EXPECT_TRUE(reply(*session, replyTo(opened, {{"access_token", token()}}, "pz123lite://authorize")));
  EXPECT_EQ(session->state(), S::Open);
  EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::PlazaApplication);
}

TEST_F(PZSessionLoginTest, ADisabledServiceGoesOnInSafariOrFails) {
  auto session = UrlRecordingSession::make();
  session->opensPlazaApp = true;
  std::vector<S> states;
  // Every state change is watched, to show that switching to Safari adds no change after entering
  // CreatedOpening.
  auto watch = session->stateProperty().onDidChange([&](const S&, const S& to) { states.push_back(to); });
  session->openWithBehavior(PZSessionLoginBehavior::WithFallbackToWebView, nullptr);
  ASSERT_EQ(session->opened.size(), 1u);
  // "service_disabled_use_browser" makes the session go on in Safari while still opening.
  EXPECT_TRUE(reply(*session, replyTo(session->opened[0], {{"error", "service_disabled_use_browser"}})));
  ASSERT_EQ(session->opened.size(), 2u);
  EXPECT_TRUE(session->opened[1].starts_with(PZUtility::dialogBaseURL() + "oauth?"));
  EXPECT_EQ(states, (std::vector<S>{S::CreatedOpening}));
  EXPECT_TRUE(reply(*session, replyTo(session->opened[1], {{"access_token", token()}})));
  EXPECT_EQ(session->state(), S::Open);

  auto failing = UrlRecordingSession::make();
  failing->opensPlazaApp = true;
  HandlerSeen seen;
  failing->openWithBehavior(PZSessionLoginBehavior::WithFallbackToWebView, handler(seen));
  // Plain "service_disabled" ends the login as failed instead of moving on.
  EXPECT_TRUE(reply(*failing, replyTo(failing->opened[0], {{"error", "service_disabled"}})));
  EXPECT_EQ(seen.states, (std::vector<S>{S::ClosedLoginFailed}));
  EXPECT_EQ(reasonOf(seen.error), "com.plaza.sdk:ErrorLoginNotCancelled");
}

TEST_F(PZSessionLoginTest, WithoutARegisteredSchemeOrAnyRoadTheLoginFails) {
  // An empty info dictionary leaves no scheme registered. With no web view fallback either,
  // nothing opens and the login fails at once.
  platform::Bundle::main().setInfoDictionary({});
  auto session = UrlRecordingSession::make();
  HandlerSeen seen;
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, handler(seen));
  EXPECT_TRUE(session->opened.empty());
  EXPECT_EQ(seen.states, (std::vector<S>{S::ClosedLoginFailed}));
  EXPECT_EQ(reasonOf(seen.error), "com.plaza.sdk:ErrorLoginNotCancelled");
}

// --- Replies nobody asked for.

TEST_F(PZSessionLoginTest, ForgedOrReplayedRepliesOpenNothing) {
  const std::string stolen = token();
  auto session = UrlRecordingSession::make();
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
  const std::string genuineUrl = session->opened.back();
  const auto state = PZSessionUtility::clientStateFromQueryParams(queryOf(genuineUrl));
  ASSERT_TRUE(state);
  // Three replies are forged: one with no state, one with the genuine state minus its nonce, and
  // one with a different nonce.
  platform::Dictionary withoutNonce = *state;
  withoutNonce.remove(kPZClientStateNonceKey);
  platform::Dictionary otherNonce = *state;
  otherNonce.set(kPZClientStateNonceKey, "00112233445566778899aabbccddeeff");
  auto forged = [&](const std::optional<platform::Dictionary>& clientState) {
    platform::Dictionary fragment{{"access_token", stolen}};
    if (clientState) fragment.set("state", *PZUtility::simpleJSONEncode(Value(*clientState)));
    return "pz123://authorize#" + PZUtility::stringBySerializingQueryParameters(fragment);
  };
  // Each forgery is refused both by isOpenSessionResponseURL and by the session, which stays
  // opening.
  for (const auto& url : {forged(std::nullopt), forged(withoutNonce), forged(otherNonce)}) {
    EXPECT_FALSE(PZSessionUtility::isOpenSessionResponseURL(*platform::Url::parse(url))) << url;
    EXPECT_FALSE(reply(*session, url)) << url;
    EXPECT_EQ(session->state(), S::CreatedOpening) << url;
  }
  EXPECT_TRUE(log.contains("A login reply that no pending login of this session asked for was ignored."));

  // The genuine reply counts once; replayed, it is refused.
  const std::string genuine = replyTo(genuineUrl, {{"access_token", token()}});
  // The genuine reply counts once. After it is handled, the same URL no longer checks as an
  // open-session reply and is refused.
  EXPECT_TRUE(PZSessionUtility::isOpenSessionResponseURL(*platform::Url::parse(genuine)));
  EXPECT_TRUE(reply(*session, genuine));
  EXPECT_EQ(session->state(), S::Open);
  EXPECT_FALSE(PZSessionUtility::isOpenSessionResponseURL(*platform::Url::parse(genuine)));
  EXPECT_FALSE(reply(*session, genuine));
  EXPECT_FALSE(log.contains(stolen));
}

TEST_F(PZSessionLoginTest, AnEarlierAttemptsReplyNoLongerCounts) {
  auto first = UrlRecordingSession::make();
  first->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
  // The first attempt's reply is built before the second session starts its own attempt.
  const std::string earlier = replyTo(first->opened.back(), {{"access_token", token()}});
  auto second = UrlRecordingSession::make();
  second->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
  // The second attempt makes the earlier reply stop counting, even though it came from another
  // session object.
  EXPECT_FALSE(reply(*second, earlier));
  EXPECT_EQ(second->state(), S::CreatedOpening);
}

TEST_F(PZSessionLoginTest, AGenuineReplyStillCountsInARestartedProcessWithinTheHour) {
  // 600 s falls inside the hour and 3700 s falls outside it.
  for (const double later : {600.0, 3700.0}) {
    std::string replyUrl;
    {
      // The session that started the login is destroyed at the end of this block, as if the
      // process had ended.
      auto before = UrlRecordingSession::make();
      before->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
      replyUrl = replyTo(before->opened.back(), {{"access_token", token()}});
    }
    clock->advance(platform::Duration(later));
    auto restarted = UrlRecordingSession::make();
    restarted->beginOpeningWithoutLogin();
    // The restarted session has no attempt of its own, yet the reply is accepted while it is under
    // 3600 s old.
    EXPECT_EQ(reply(*restarted, replyUrl), later < 3600) << later;
    EXPECT_EQ(restarted->state(), later < 3600 ? S::Open : S::CreatedOpening) << later;
    if (restarted->isOpen()) {
      // A reply accepted this way is recorded as a Safari login.
      EXPECT_EQ(restarted->accessTokenData()->loginType(), PZSessionLoginType::Safari);
    }
  }
}

TEST_F(PZSessionLoginTest, AReplyWithinMillisecondsCountsWhateverTheFractionOfTheSecond) {
  for (int tenths = 0; tenths < 10; ++tenths) {
    // Each run starts at a different tenth of a second and replies 3 ms later. For example, at
    // tenths 7 the login starts at 1,400,000,000.7 and the reply is handled at .703. Every run
    // must be accepted.
    clock->setDate(platform::Date::fromSeconds(1'400'000'000 + tenths / 10.0));
    auto session = UrlRecordingSession::make();
    session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
    clock->advance(platform::Duration(0.003));
    EXPECT_TRUE(reply(*session, replyTo(session->opened.back(), {{"access_token", token()}}))) << tenths;
    EXPECT_EQ(session->state(), S::Open) << tenths;
  }
}

// --- The inline dialog.

TEST_F(PZSessionLoginTest, InlineDialogAnswers) {
  struct Case {
    const char* what;
    std::function<void(PZLoginDialogDelegate&, const Value& state)> answer;
    S state;
    std::string reason;
  };
  const std::string granted = token();
  // "token" passes back the dialog's own state. "cancelled" and "load failure" both fail as user
  // cancelled and differ only in their inner reason.
  const Case cases[] = {
      {"token", [&](PZLoginDialogDelegate& d, const Value& state) {
         d.pzDialogLogin(granted, clock->now().addingSeconds(7200), {{"access_token", granted}, {"state", state}});
       }, S::Open, "none"},
      {"cancelled", [](PZLoginDialogDelegate& d, const Value&) { d.pzDialogNotLogin(true); }, S::ClosedLoginFailed,
       "com.plaza.sdk:UserLoginCancelled"},
      {"load failure", [](PZLoginDialogDelegate& d, const Value&) { d.pzDialogNotLogin(false); }, S::ClosedLoginFailed,
       "com.plaza.sdk:UserLoginCancelled"},
  };
  for (const auto& c : cases) {
    auto session = UrlRecordingSession::make();
    HandlerSeen seen;
    // ForcingWebView opens no URL. It builds the inline dialog once, for the "oauth" dialog URL.
    session->openWithBehavior(PZSessionLoginBehavior::ForcingWebView, handler(seen));
    EXPECT_TRUE(session->opened.empty());
    ASSERT_TRUE(services->dialog) << c.what;
    EXPECT_EQ(services->dialog->shown, 1) << c.what;
    EXPECT_EQ(services->dialogUrl, PZUtility::dialogBaseURL() + "oauth");
    EXPECT_EQ(services->dialogParams.get("redirect_uri"), Value("pzconnect://success"));
    // Becoming active with the dialog up changes nothing.
    session->handleDidBecomeActive();
    EXPECT_EQ(session->state(), S::CreatedOpening);

    // Locking the weak delegate works because the session is alive for this iteration.
    c.answer(*services->dialogDelegate.lock(), services->dialogParams.get("state"));
    EXPECT_EQ(seen.states, (std::vector<S>{c.state})) << c.what;
    EXPECT_EQ(reasonOf(seen.error), c.reason) << c.what;
    if (c.state == S::Open) {
      EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::WebView);
      // The expiry comes from the date given to pzDialogLogin, 7200 s after the unchanged clock.
      EXPECT_EQ(session->expirationDate()->secondsSince(clock->now()), 7200);
    } else {
      const auto inner = platform::errorFromValue(seen.error->userInfo().get(kPZErrorInnerErrorKey));
      EXPECT_EQ(reasonOf(inner), std::string(c.what) == "cancelled" ? "com.plaza.sdk:InlineLoginCancelled"
                                                                  : "com.plaza.sdk:ErrorLoginNotCancelled");
    }
    // Dropping the dialog makes the next case's ASSERT see only a dialog made by that case.
    services->dialog.reset();
  }
}

TEST_F(PZSessionLoginTest, AnInlineAnswerWithoutTheAttemptsNonceIsIgnored) {
  auto session = UrlRecordingSession::make();
  session->openWithBehavior(PZSessionLoginBehavior::ForcingWebView, nullptr);
  // The answer carries no state and therefore no nonce, so the session ignores it and stays
  // opening.
  services->dialogDelegate.lock()->pzDialogLogin(token(), std::nullopt, {{"access_token", "x"}});
  EXPECT_EQ(session->state(), S::CreatedOpening);
}

TEST_F(PZSessionLoginTest, BecomingActiveWithAPendingSafariLoginFailsIt) {
  auto session = UrlRecordingSession::make();
  HandlerSeen seen;
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, handler(seen));
  // With a Safari reply pending and none received, becoming active ends the attempt as failed.
  session->handleDidBecomeActive();
  EXPECT_EQ(seen.states, (std::vector<S>{S::ClosedLoginFailed}));
}

// --- The native login through the social network's application.

TEST_F(PZSessionLoginTest, NativeLoginCompletions) {
  struct Case {
    const char* what;
    std::optional<platform::Error> error;
    bool withToken;
    S state;
    std::string reason;
  };
  // Error code 11 fails the login with no failure reason attached. Code 3 is reported as another
  // login error. A token opens the session.
  const Case cases[] = {
      {"token", std::nullopt, true, S::Open, "none"},
      {"abandoned (code 11)", platform::Error("com.plaza.Plaza.platform", 11, {}), false, S::ClosedLoginFailed, "none"},
      {"error", platform::Error("com.plaza.Plaza.platform", 3, {}), false, S::ClosedLoginFailed,
       "com.plaza.sdk:UserLoginOtherError"},
  };
  for (const auto& c : cases) {
    // App events are reset so each case's search finds only its own end event.
    PZAppEvents::reset();
    auto call = std::make_shared<fvtest::ScriptedAppCall>("call-1");
    services->nativeCall = call;
    auto session = UrlRecordingSession::make();
    HandlerSeen seen;
    session->setStateChangeHandler(handler(seen));
    // The session opens without an attempt, and then the native authorize is started directly. It
    // returns the scripted call and marks the pending reply as coming from the application.
    session->beginOpeningWithoutLogin();
    ASSERT_EQ(session->authorizeUsingPlazaNativeLogin({"email"}, PZSessionDefaultAudience::None, {{"3_method", "m"}}),
              call);
    EXPECT_EQ(session->loginTypeOfPendingOpenUrlCallback(), PZSessionLoginType::PlazaApplication);
    // The client state passed to authorize reaches the dialog services unchanged.
    EXPECT_EQ(services->loginClientStates.back().get("3_method"), Value("m"));

    if (c.error) call->setError(*c.error);
    if (c.withToken) call->setResults({{"access_token", token()}, {"expires_in", "60"}});
    // Hands the completed call to the session's login handler, as the application would.
    services->loginHandler(call);
    EXPECT_EQ(seen.states, (std::vector<S>{c.state})) << c.what;
    EXPECT_EQ(reasonOf(seen.error), c.reason) << c.what;
    if (c.state == S::Open) {
      EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::PlazaApplication);
    }
    bool ended = false;
    for (const auto& event : fvtest::bufferedAppEvents(session)) {
      if (event.name == "pz_dialogs_native_login_dialog_end") {
        ended = true;
        EXPECT_EQ(event.parameters.get("action_id"), Value("call-1"));
      }
    }
    // The abandoned call ends as a cancel and logs no end of the dialog.
    EXPECT_EQ(ended, c.error == std::nullopt || c.error->code() != 11) << c.what;
  }
}

// --- The system account.

TEST_F(PZSessionLoginTest, SystemAccountAnswers) {
  struct Case {
    const char* what;
    bool installToken;
    std::optional<platform::Error> refusal;
    double answerAfter;  // seconds on the clock before the answer is handled
    S state;             // after the answer
    std::string reason;
    std::vector<std::string> events;  // the permission dialog's app events
  };
  // cancel and invalid share domain and code 7 and differ only in the localized description. Code
  // 6 is the untosed device.
  const platform::Error cancel(platform::kAccountErrorDomain, 7, {});
  const platform::Error invalid(platform::kAccountErrorDomain, 7,
                                {{platform::kLocalizedDescriptionKey, "Invalid application 123"}});
  const platform::Error untosed(platform::kAccountErrorDomain, 6, {});
  const Case cases[] = {
      {"granted at once", true, std::nullopt, 0, S::Open, "none", {}},
      {"granted after the dialog", true, std::nullopt, 1, S::Open, "none",
       {"pz_permissions_ui_launch", "pz_permissions_ui_dismiss"}},
      {"cancelled", false, cancel, 0, S::ClosedLoginFailed, "com.plaza.sdk:SystemLoginCancelled",
       {"pz_permissions_ui_launch", "pz_permissions_ui_dismiss"}},
      {"invalid application", false, invalid, 0, S::ClosedLoginFailed, "com.plaza.sdk:SystemLoginError",
       {"pz_permissions_ui_launch", "pz_permissions_ui_dismiss"}},
      {"untosed device", false, untosed, 0, S::CreatedOpening, "none", {}},
  };
  for (const auto& c : cases) {
    fvtest::ScopedSystemAccounts accounts;
    // The shared adapter is cleared so this case does not reuse one built over an earlier store.
    PZSystemAccountStoreAdapter::setSharedInstance(nullptr);
    PZAppEvents::reset();
    if (c.installToken) {
      ASSERT_TRUE(accounts.store()->installAccount(platform::kAccountTypeIdentifierPlaza, c.what, token()).ok());
    }
    if (c.refusal) accounts.store()->setAccessAnswer(platform::kAccountTypeIdentifierPlaza, {false, c.refusal});
    auto session = UrlRecordingSession::make();
    HandlerSeen seen;
    session->openWithBehavior(PZSessionLoginBehavior::UseSystemAccountIfPresent, handler(seen));
    // A granted token answered after one second logs the permission dialog's launch and dismiss,
    // but at zero seconds it logs none. Refusals log both.
    clock->advance(platform::Duration(c.answerAfter));
    // Waits until the session leaves opening or opens a URL, because the untosed case stays
    // opening and moves on to the next roads.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->state() != S::CreatedOpening || !session->opened.empty(); }))
        << c.what;
    EXPECT_EQ(session->state(), c.state) << c.what;
    EXPECT_EQ(reasonOf(seen.error), c.reason) << c.what;
    std::vector<std::string> events;
    for (const auto& event : fvtest::bufferedAppEvents(session)) {
      if (event.name.starts_with("pz_permissions_ui")) events.push_back(event.name);
    }
    EXPECT_EQ(events, c.events) << c.what;
    if (c.state == S::Open) {
      EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::SystemAccount);
      // A token from the system account has no expiry date.
      EXPECT_EQ(session->expirationDate(), platform::kDistantFuture);
    }
    if (std::string(c.what) == "untosed device") {
      // The next road goes on: the application's web login, then Safari.
      ASSERT_EQ(session->opened.size(), 2u);
      EXPECT_TRUE(session->opened[1].starts_with(PZUtility::dialogBaseURL() + "oauth?"));
    }
  }
}

// --- Re-authorisation and repair.

class PZSessionReauthorizeTest : public PZSessionLoginTest {
 protected:
  // A session already open with a Safari-typed token, prepared by the GraphServiceClientTest
  // helper.
  std::shared_ptr<UrlRecordingSession> openedSession() {
    fvtest::GraphSessionOptions options;
    options.loginType = PZSessionLoginType::Safari;
    return opened(UrlRecordingSession::make(), options);
  }
  // Asks for more permissions through Safari; answers the reply URL for `outcome`.
  std::string askForMore(UrlRecordingSession& session, std::vector<std::optional<platform::Error>>& results) {
    // Each completion appends its error, or nullopt, so the size of results counts the
    // completions.
    session.requestNewReadPermissions({"user_likes"}, [&results](const auto&, const auto& error) {
      results.push_back(error);
    });
    return session.opened.back();
  }
};

TEST_F(PZSessionReauthorizeTest, TheSameUserExtendsTheTokenAnotherUserIsRefused) {
  struct Case {
    const char* what;
    std::function<std::string()> newToken;
    std::string reason;
  };
  // The same user with more scopes extends the token. Another user, an unknown token, or two
  // failed "me" checks are refused as the wrong user.
  const Case cases[] = {
      {"same user", [this] { return graph.issueToken(kGraphUserId, "123", {"email", "user_likes"}); },
       "none"},
      {"another user", [this] {
         graph.addUser({"2002", "Bob"});
         return graph.issueToken("2002", "123", {"email"});
       },
       "com.plaza.sdk:ErrorReauthorizeFailedReasonWrongUser"},
      {"unknown token", [] { return std::string("not-a-token"); },
       "com.plaza.sdk:ErrorReauthorizeFailedReasonWrongUser"},
      // Two failed checks leave both ids missing: that is no proof of the
      // same user.
      {"both checks fail", [this] {
         graph.scriptGraphError("me", 100);
         graph.scriptGraphError("me", 100);
         return graph.issueToken(kGraphUserId, "123", {"email"});
       },
       "com.plaza.sdk:ErrorReauthorizeFailedReasonWrongUser"},
  };
  for (const auto& c : cases) {
    auto session = openedSession();
    const std::string before = *session->accessToken();
    std::vector<std::optional<platform::Error>> results;
    const std::string opened = askForMore(*session, results);
    const std::string fresh = c.newToken();
    // The reply is handled, but the user checks finish on the main loop, which is why the test
    // waits for a result.
    EXPECT_TRUE(reply(*session, replyTo(opened, {{"access_token", fresh}, {"expires_in", "3600"}}))) << c.what;
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !results.empty(); })) << c.what;
    EXPECT_EQ(reasonOf(results[0]), c.reason) << c.what;
    if (c.reason == "none") {
      EXPECT_EQ(session->state(), S::OpenTokenExtended);
      EXPECT_EQ(session->accessToken(), fresh);
      EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::Safari);
      // The permissions are the keys of the "me/permissions" reply.
      EXPECT_EQ(session->permissions(), std::optional(std::vector<std::string>{"email"}));
    } else {
      // A refused reauthorisation keeps the session open with the token it had before.
      EXPECT_EQ(session->state(), S::Open);
      EXPECT_EQ(session->accessToken(), before);
    }
  }
}

TEST_F(PZSessionReauthorizeTest, AReplyWithNothingPendingIsNotHandledAndRepairsDoNotOverlap) {
  auto session = openedSession();
  // With nothing pending, an open session does not handle a login reply.
  EXPECT_FALSE(reply(*session, "pz123://authorize#access_token=abc"));

  std::vector<long> codes;
  session->repairWithHandler([](const auto&, const auto&) {});
  EXPECT_TRUE(session->isRepairing());
  // A second repair while one is pending completes at once with code 14, and the first repair
  // stays pending.
  session->repairWithHandler([&](const auto&, const std::optional<platform::Error>& error) {
    codes.push_back(error ? error->code() : 0);
  });
  EXPECT_EQ(codes, (std::vector<long>{14}));
  // The repair's reply is taken without the user checks.
  EXPECT_TRUE(reply(*session, replyTo(session->opened.back(), {{"access_token", token()}})));
  EXPECT_EQ(session->state(), S::OpenTokenExtended);
  EXPECT_FALSE(session->isRepairing());
}

TEST_F(PZSessionReauthorizeTest, ASecondReauthorisationWhilePendingRaises) {
  auto session = openedSession();
  std::vector<std::optional<platform::Error>> results;
  askForMore(*session, results);
  // The reauthorisation that is still pending does not complete because of the refused second
  // call.
  EXPECT_EQ(fvtest::raised([&] { session->requestNewReadPermissions({"user_friends"}, nullptr); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: It is not valid to reauthorize while a previous "
            "reauthorize call has not yet completed.");
  EXPECT_TRUE(results.empty());
}

TEST_F(PZSessionReauthorizeTest, SystemAccountReauthorisations) {
  struct Case {
    const char* what;
    bool installToken;
    std::optional<platform::Error> refusal;
    S state;
    std::string reason;
  };
  // Code 7 with no description is a cancel of the system prompt. The same code with a description
  // becomes a system login error. Code 6 closes the session.
  const Case cases[] = {
      {"granted", true, std::nullopt, S::OpenTokenExtended, "none"},
      {"cancelled", false, platform::Error(platform::kAccountErrorDomain, 7, {}), S::Open,
       "com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelledSystem"},
      {"refused with a reason", false,
       platform::Error(platform::kAccountErrorDomain, 7, {{platform::kLocalizedDescriptionKey, "Not now"}}), S::Open,
       "com.plaza.sdk:SystemLoginError"},
      // The device has no accepted terms: the token is dropped with the session.
      {"untosed device", false, platform::Error(platform::kAccountErrorDomain, 6, {}), S::Closed,
       "com.plaza.sdk:SystemLoginError"},
  };
  for (const auto& c : cases) {
    fvtest::ScopedSystemAccounts accounts;
    PZSystemAccountStoreAdapter::setSharedInstance(nullptr);
    if (c.installToken) {
      ASSERT_TRUE(accounts.store()->installAccount(platform::kAccountTypeIdentifierPlaza, c.what, token()).ok());
    }
    if (c.refusal) accounts.store()->setAccessAnswer(platform::kAccountTypeIdentifierPlaza, {false, c.refusal});
    fvtest::GraphSessionOptions options;
    options.loginType = PZSessionLoginType::SystemAccount;
    auto session = opened(UrlRecordingSession::make(), options);
    std::vector<std::optional<platform::Error>> results;
    session->reauthorizeWithPermissions({"user_likes"}, PZPermissionsKind::Read,
                                        PZSessionLoginBehavior::UseSystemAccountIfPresent,
                                        PZSessionDefaultAudience::None,
                                        [&](const auto&, const auto& error) { results.push_back(error); });
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !results.empty(); })) << c.what;
    EXPECT_EQ(reasonOf(results[0]), c.reason) << c.what;
    EXPECT_EQ(session->state(), c.state) << c.what;
    EXPECT_TRUE(session->opened.empty()) << c.what;  // no other road was tried
    if (c.state == S::OpenTokenExtended) {
      // The extended permissions add user_likes to the email the session already held.
      EXPECT_EQ(session->permissions(), std::optional(std::vector<std::string>{"email", "user_likes"}));
      EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::SystemAccount);
    }
  }
}

TEST_F(PZSessionReauthorizeTest, ADeniedReauthorisationKeepsTheSessionOpen) {
  auto session = openedSession();
  std::vector<std::optional<platform::Error>> results;
  const std::string opened = askForMore(*session, results);
  // A denied reauthorisation reports a user cancel and leaves the session open.
  EXPECT_TRUE(reply(*session, replyTo(opened, {{"error", "access_denied"}})));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reasonOf(results[0]), "com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelled");
  EXPECT_EQ(session->state(), S::Open);
}

}  // namespace
}  // namespace fv
