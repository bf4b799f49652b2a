// Whole login roads: a session of the application opens through the system
// account, the social network's application, the browser or the inline
// dialog, with the other applications played by stand-ins that the
// platform's Application reaches (PlazaApp for "pzauth", WebBrowser for
// "https"), the login page and tokens of the graph service stand-in, and
// the application's delegate handing the replies back to the session.

#include <gtest/gtest.h>

#include "platform/core/Url.h"
#include "platform/device/AccountStore.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/Application.h"
#include "social/base/PZError.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZAppEvents.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionAuthLogger.h"
#include "social/session/PZSessionUtility.h"
#include "social/session/PZSystemAccountStoreAdapter.h"
#include "testing/plaza/PlazaApps.h"

namespace fv {
namespace {

using platform::Value;
using S = PZSessionState;
using Outcome = fvtest::GraphService::LoginOutcome;

// The application's side: opened URLs and activations go to the session.
class RoutingAppDelegate : public platform::ApplicationDelegate {
 public:
  // Records every opening source, even when no session is attached, and hands the URL to the
  // session only while it is still alive; with no session the URL counts as unhandled. Each road
  // clears sources at its end, so the checks after a road see only that road's sources.
  bool openURL(platform::Application&, const platform::Url& url, const std::string& source, const Value&) override {
    sources.push_back(source);
    auto target = session.lock();
    return target && target->handleOpenURL(url, source);
  }
  // Forwarding activation lets the session react when the user returns without a reply, as in the
  // test where the browser holds the login.
  void applicationDidBecomeActive(platform::Application&) override {
    if (auto target = session.lock()) target->handleDidBecomeActive();
  }
  // A weak reference, so the delegate never keeps a finished road's session alive; each road and
  // test points it at its fresh session.
  std::weak_ptr<PZSession> session;
  std::vector<std::string> sources;
};

// An inline dialog that answers when shown, as its row scripts.
class AnsweringLoginDialog : public PZInlineLoginDialog {
 public:
  using Answer = std::function<void(PZLoginDialogDelegate&, const platform::Dictionary& params)>;
  AnsweringLoginDialog(Answer answer, platform::Dictionary params, std::weak_ptr<PZLoginDialogDelegate> delegate)
      : answer_(std::move(answer)), params_(std::move(params)), delegate_(std::move(delegate)) {}
  void show() override {
    // The dialog answers after it appeared, on a later turn.
    platform::RunLoop::main()->post([answer = answer_, params = params_, delegate = delegate_] {
      // The posted task carries copies of the answer, params and delegate, so it does not depend
      // on the dialog object still existing. It does nothing if the login delegate is gone or no
      // answer was scripted, which is the case after inlineAnswer is reset to null.
      if (auto d = delegate.lock(); d && answer) answer(*d, params);
    });
  }

 private:
  Answer answer_;
  platform::Dictionary params_;
  std::weak_ptr<PZLoginDialogDelegate> delegate_;
};

// Adds the inline login dialog to the scripted services: every dialog it builds answers with
// whatever inlineAnswer holds at that moment.
class RoadDialogServices : public fvtest::ScriptedDialogServices {
 public:
  std::shared_ptr<PZInlineLoginDialog> makeLoginDialog(const std::string&, const platform::Dictionary& params,
                                                 std::weak_ptr<PZLoginDialogDelegate> delegate) override {
    ++dialogsMade;
    // The answer is copied into the dialog here, so changing inlineAnswer later does not affect a
    // dialog that was already made.
    return std::make_shared<AnsweringLoginDialog>(inlineAnswer, params, std::move(delegate));
  }
  AnsweringLoginDialog::Answer inlineAnswer;
  int dialogsMade = 0;
};

// What a road finds installed.
struct RoadWorld {
  bool plazaApp = false;
  bool browser = true;
  std::optional<std::string> systemAccountToken{};  // set: an account with this token
  // When set, access to the system account type is denied with this error.
  std::optional<platform::Error> systemRefusal{};
  std::vector<Outcome> outcomes{};  // of the login page, in order
  std::function<void(RoadDialogServices&, fvtest::GraphService&)> dialogs{};
  // Its only effect in the loop is that a default display name is set.
  bool nativeLogin = false;  // the application's native login is offered
};

struct RoadExpected {
  S state;
  std::string reason;  // "none" without an error
  PZSessionLoginType loginType = PZSessionLoginType::None;
  std::vector<std::string> permissions;
  // Compared as whole seconds from the clock's current time to the token's expiration date, so a
  // grant of 3600 must expire exactly 3600 seconds from now.
  double expiresIn = 0;  // < 0: never
  std::vector<std::string> methods;  // the login log's method events
};

class PZSessionRoadsTest : public fvtest::GraphServiceClientTest {
 protected:
  void SetUp() override {
    GraphServiceClientTest::SetUp();
    app.reset();
    PZSettings::setDefaultAppID("123");
    graph.addApp({"123", "app-secret"});
    platform::Bundle::main().setInfoDictionary(
        {{"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz123"})}})})}});
    services = std::make_shared<RoadDialogServices>();
    PZDialogServices::setCurrent(services);
    app.launch(delegate);
  }
  void TearDown() override {
    // Application is a shared singleton, so it is reset here as well to keep one test's launch
    // state from reaching the next.
    app.reset();
    GraphServiceClientTest::TearDown();
  }

  static std::string reasonOf(const std::optional<platform::Error>& error) {
    if (!error) return "none";
    const Value reason = error->userInfo().get(kPZErrorLoginFailedReason);
    // A reason string wins; otherwise the error becomes its domain and code, so an error with code
    // 7 and no reason yields "<domain> 7".
    return reason.isString() ? reason.asString().str() : error->domain() + " " + std::to_string(error->code());
  }

  // "start <method>" and "end <method> <result>" of the login log, in order.
  static std::vector<std::string> loginLogMethods(const std::shared_ptr<PZSession>& session) {
    std::vector<std::string> methods;
    for (const auto& event : fvtest::bufferedAppEvents(session)) {
      const auto& params = event.parameters;
      // Events without a method key show as "?", so a missing key makes the comparison fail
      // instead of being skipped.
      const std::string method = params.get(kPZLoginLogMethodKey).isString()
                                     ? params.get(kPZLoginLogMethodKey).asString()
                                     : "?";
      if (event.name == kPZLoginLogMethodStartEvent) methods.push_back("start " + method);
      if (event.name == kPZLoginLogMethodEndEvent) {
        // For example, a finished browser login reads "end browser_auth success".
        methods.push_back("end " + method + " " + params.get(kPZLoginLogResultKey).asString());
      }
    }
    return methods;
  }

  platform::Application& app = platform::Application::sharedApplication();
  std::shared_ptr<RoutingAppDelegate> delegate = std::make_shared<RoutingAppDelegate>();
  std::shared_ptr<RoadDialogServices> services;
};

TEST_F(PZSessionRoadsTest, EachRoadEndsInItsStateWithItsTokenAndLog) {
  // cancel and invalidApp share domain and code and differ only in their description, yet the
  // table expects different reasons for them (system cancelled versus system error).
  const platform::Error cancel(platform::kAccountErrorDomain, 7, {});
  const platform::Error invalidApp(platform::kAccountErrorDomain, 7,
                                   {{platform::kLocalizedDescriptionKey, "Invalid application 123"}});
  // Code 6 is expected to make the system account step end as skipped so that login continues
  // through the installed application.
  const platform::Error untosed(platform::kAccountErrorDomain, 6, {});
  // A default-constructed Outcome is a plain grant. The named outcomes change one thing each:
  // granted scopes, no expiry, a denial, an error message, or a redirect to the browser or a
  // disabled service.
  Outcome scopes;
  scopes.grantedScopes = std::vector<std::string>{"email", "user_likes"};
  Outcome noExpiry;
  // With no expires_in the token is expected to expire at the distant future, which the table
  // writes as -1.
  noExpiry.expiresIn = std::nullopt;
  Outcome deny;
  deny.kind = Outcome::Kind::Deny;
  Outcome message;
  message.kind = Outcome::Kind::Error;
  message.errorMessage = "Something went wrong";
  Outcome useBrowser;
  useBrowser.kind = Outcome::Kind::ServiceDisabledUseBrowser;
  Outcome disabled;
  disabled.kind = Outcome::Kind::ServiceDisabled;
  // Issued with only "email", so the system account road expects exactly that permission.
  const std::string accountToken = graph.issueToken(kGraphUserId, "123", {"email"});

  auto inline_ = [](AnsweringLoginDialog::Answer answer) {
    return [answer](RoadDialogServices& s, fvtest::GraphService&) { s.inlineAnswer = answer; };
  };
  // Each native road gets a fresh call with the id "native-1", scripted with either results or an
  // error. The call is only stored here; the main loop below hands it to the login handler once
  // the session has asked for one.
  auto native = [](std::function<void(fvtest::ScriptedAppCall&, fvtest::GraphService&)> script) {
    return [script](RoadDialogServices& s, fvtest::GraphService& g) {
      auto call = std::make_shared<fvtest::ScriptedAppCall>("native-1");
      script(*call, g);
      s.nativeCall = call;
    };
  };
  // The method names as they appear in the login log's events.
  const std::string sys = "integrated_auth";
  const std::string web = "pz_application_web_auth";
  const std::string nat = "pz_application_native_auth";
  const std::string saf = "browser_auth";
  const std::string inl = "fallback_auth";
  using B = PZSessionLoginBehavior;
  using T = PZSessionLoginType;

  struct Road {
    const char* what;
    B behavior;
    RoadWorld world;
    RoadExpected expected;
  };
  const Road roads[] = {
      {"system account granted", B::UseSystemAccountIfPresent, {.systemAccountToken = accountToken},
       {S::Open, "none", T::SystemAccount, {"email"}, -1, {"start " + sys, "end " + sys + " success"}}},
      {"system account cancelled", B::UseSystemAccountIfPresent, {.systemRefusal = cancel},
       {S::ClosedLoginFailed, kPZLoginFailedReasonSystemCancelled, T::None, {}, 0,
        {"start " + sys, "end " + sys + " cancelled"}}},
      {"system account: invalid application", B::UseSystemAccountIfPresent, {.systemRefusal = invalidApp},
       {S::ClosedLoginFailed, kPZLoginFailedReasonSystemError, T::None, {}, 0,
        {"start " + sys, "end " + sys + " error"}}},
      {"untosed device, then the application", B::UseSystemAccountIfPresent,
       {.plazaApp = true, .systemRefusal = untosed},
       {S::Open, "none", T::PlazaApplication, {"email"}, 3600,
        {"start " + sys, "end " + sys + " skipped", "start " + web, "end " + web + " success"}}},
      {"native login, token", B::WithFallbackToWebView,
       {.dialogs = native([](fvtest::ScriptedAppCall& c, fvtest::GraphService& g) {
          // expires_in "60" makes the expected lifetime 60 seconds, not the 3600 of the page
          // grants.
          c.setResults({{"access_token", g.issueToken("1001", "123", {"email"})}, {"expires_in", "60"}});
        }),
        .nativeLogin = true},
       // Accepted first while the app's settings are fetched, then again with them.
       {S::Open, "none", T::PlazaApplication, {"email"}, 60,
        {"start " + nat, "start " + nat, "end " + nat + " success"}}},
      {"native login abandoned (code 11)", B::WithFallbackToWebView,
       {.dialogs = native([](fvtest::ScriptedAppCall& c, fvtest::GraphService&) {
          // Code 11 closes the session with no reason and logs no end event; only the two start
          // events remain.
          c.setError(platform::Error("com.plaza.Plaza.platform", 11, {}));
        }),
        .nativeLogin = true},
       {S::ClosedLoginFailed, "none", T::None, {}, 0, {"start " + nat, "start " + nat}}},
      {"native login error", B::WithFallbackToWebView,
       {.dialogs = native([](fvtest::ScriptedAppCall& c, fvtest::GraphService&) {
          // Any other code here, 3 in this case, fails with the other-error reason and logs an end
          // event with "error".
          c.setError(platform::Error("com.plaza.Plaza.platform", 3, {}));
        }),
        .nativeLogin = true},
       {S::ClosedLoginFailed, kPZLoginFailedReasonOtherError, T::None, {}, 0,
        {"start " + nat, "start " + nat, "end " + nat + " error"}}},
      {"application web login", B::WithNoFallbackToWebView, {.plazaApp = true, .outcomes = {scopes}},
       {S::Open, "none", T::PlazaApplication, {"email", "user_likes"}, 3600,
        {"start " + web, "end " + web + " success"}}},
      {"application says use the browser", B::WithNoFallbackToWebView,
       {.plazaApp = true, .outcomes = {useBrowser, Outcome{}}},
       {S::Open, "none", T::Safari, {"email"}, 3600,
        {"start " + web, "end " + web + " cancelled", "start " + saf, "end " + saf + " success"}}},
      {"application says the service is disabled", B::WithNoFallbackToWebView,
       {.plazaApp = true, .outcomes = {disabled}},
       {S::ClosedLoginFailed, kPZLoginFailedReasonNotCancelled, T::None, {}, 0,
        {"start " + web, "end " + web + " cancelled"}}},
      {"browser grant without expiry", B::WithNoFallbackToWebView, {.outcomes = {noExpiry}},
       {S::Open, "none", T::Safari, {"email"}, -1, {"start " + saf, "end " + saf + " success"}}},
      {"browser deny", B::WithNoFallbackToWebView, {.outcomes = {deny}},
       {S::ClosedLoginFailed, kPZLoginFailedReasonUserCancelled, T::None, {}, 0,
        {"start " + saf, "end " + saf + " cancelled"}}},
      {"browser message", B::WithNoFallbackToWebView, {.outcomes = {message}},
       {S::ClosedLoginFailed, kPZLoginFailedReasonOtherError, T::None, {}, 0,
        {"start " + saf, "end " + saf + " error"}}},
      {"inline token", B::ForcingWebView,
       {.dialogs = inline_([this](PZLoginDialogDelegate& d, const platform::Dictionary& params) {
          // The inline answer issues its own token and echoes the dialog's state parameter back,
          // with an expiry 7200 seconds after the current clock time.
          const std::string token = graph.issueToken(kGraphUserId, "123", {"email"});
          d.pzDialogLogin(token, clock->now().addingSeconds(7200),
                          {{"access_token", token}, {"state", params.get("state")}});
        })},
       {S::Open, "none", T::WebView, {"email"}, 7200, {"start " + inl, "end " + inl + " success"}}},
      {"inline cancel", B::ForcingWebView,
       {.dialogs = inline_([](PZLoginDialogDelegate& d, const platform::Dictionary&) { d.pzDialogNotLogin(true); })},
       {S::ClosedLoginFailed, kPZLoginFailedReasonUserCancelled, T::None, {}, 0,
        {"start " + inl, "end " + inl + " cancelled"}}},
      {"inline load failure", B::ForcingWebView,
       {.dialogs = inline_([](PZLoginDialogDelegate& d, const platform::Dictionary&) { d.pzDialogNotLogin(false); })},
       {S::ClosedLoginFailed, kPZLoginFailedReasonUserCancelled, T::None, {}, 0,
        {"start " + inl, "end " + inl + " cancelled"}}},
  };

  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    // Shared singletons are reset so that one road's buffered events, utility state and system
    // account adapter cannot leak into the next.
    PZAppEvents::reset();
    PZUtility::reset();
    PZSystemAccountStoreAdapter::setSharedInstance(nullptr);
    PZSettings::setDefaultDisplayName(road.world.nativeLogin ? std::optional<std::string>("Plaza Test App")
                                                             : std::nullopt);
    // Clears the hooks of the previous road before this road's dialogs hook may set them again.
    services->nativeCall = nullptr;
    services->inlineAnswer = nullptr;
    // The optional objects live only for this iteration, so each installed account, application
    // and browser is torn down before the next road starts.
    std::optional<fvtest::ScopedSystemAccounts> accounts;
    if (road.world.systemAccountToken || road.world.systemRefusal) {
      accounts.emplace();
      if (road.world.systemAccountToken) {
        ASSERT_TRUE(accounts->store()
                        ->installAccount(platform::kAccountTypeIdentifierPlaza, "ada", *road.world.systemAccountToken)
                        .ok());
      }
      if (road.world.systemRefusal) {
        // The refusal is answered for the account type, so the session gets the scripted error
        // when it asks for access.
        accounts->store()->setAccessAnswer(platform::kAccountTypeIdentifierPlaza, {false, road.world.systemRefusal});
      }
    }
    std::optional<fvtest::PlazaApp> plazaApp;
    if (road.world.plazaApp) plazaApp.emplace(graph);
    std::optional<fvtest::WebBrowser> browser;
    if (road.world.browser) browser.emplace();
    // Outcomes are consumed in order. For useBrowser then Outcome{}, the application's page
    // redirects to the browser and the browser's page then grants.
    for (const auto& outcome : road.world.outcomes) graph.scriptLoginOutcome(outcome);
    if (road.world.dialogs) road.world.dialogs(*services, graph);

    auto session = PZSession::create("123", std::vector<std::string>{"email"}, std::nullopt,
                                     PZSessionTokenCachingStrategy::nullCacheInstance());
    delegate->session = session;
    struct Heard {
      std::vector<S> states;
      std::optional<platform::Error> error;
    };
    auto heard = std::make_shared<Heard>();
    // The callback holds the shared pointer itself, so it can still record after this scope's
    // references are gone.
    session->openWithBehavior(road.behavior, [heard](const std::shared_ptr<PZSession>&, S state,
                                                     const std::optional<platform::Error>& e) {
      heard->states.push_back(state);
      heard->error = e;
    });
    const auto& states = heard->states;
    const auto& error = heard->error;
    // The native dialog's call comes back once it was presented.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] {
      if (services->loginHandler && services->nativeCall) {
        auto handler = std::exchange(services->loginHandler, nullptr);
        handler(services->nativeCall);
      }
      return !states.empty();
    }));
    // Exactly one state is expected: a second callback reported before the loop stopped would show
    // up here.
    EXPECT_EQ(states, (std::vector<S>{road.expected.state}));
    EXPECT_EQ(reasonOf(error), road.expected.reason);
    EXPECT_EQ(loginLogMethods(session), road.expected.methods);
    // Token details exist only for open sessions, so failed roads check only state, reason and
    // log.
    if (road.expected.state == S::Open) {
      const auto record = session->accessTokenData();
      EXPECT_EQ(record->loginType(), road.expected.loginType);
      EXPECT_EQ(record->permissions(), std::optional(road.expected.permissions));
      if (road.expected.expiresIn < 0) {
        EXPECT_EQ(record->expirationDate(), platform::kDistantFuture);
      } else {
        EXPECT_EQ(record->expirationDate().secondsSince(clock->now()), road.expected.expiresIn);
      }
    }
    // Replies came back from the application that sent them.
    if (browser && !browser->handedBack().empty()) {
      EXPECT_NE(std::find(delegate->sources.begin(), delegate->sources.end(), fvtest::kWebBrowserBundleID),
                delegate->sources.end());
    }
    if (plazaApp && !plazaApp->answers().empty()) {
      EXPECT_NE(std::find(delegate->sources.begin(), delegate->sources.end(), fvtest::kPlazaAppBundleID),
                delegate->sources.end());
    }
    delegate->sources.clear();
    // Drains pending work so that late replies from this road cannot reach the next session.
    fvtest::GraphServiceClientTest::settle();
  }
}

TEST_F(PZSessionRoadsTest, WithASchemeSuffixTheApplicationAnswersAtTheSuffixedScheme) {
  // The declared scheme carries the suffix "lite" that the session is created with below.
  platform::Bundle::main().setInfoDictionary(
      {{"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz123lite"})}})})}});
  fvtest::PlazaApp plazaApp(graph);
  auto session = PZSession::create("123", std::vector<std::string>{"email"}, std::string("lite"),
                                   PZSessionTokenCachingStrategy::nullCacheInstance());
  delegate->session = session;
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, nullptr);
  // Runs until the state leaves CreatedOpening, whatever it turns into, so the next line checks
  // the actual result.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->state() != S::CreatedOpening; }));
  EXPECT_EQ(session->state(), S::Open);
  ASSERT_EQ(plazaApp.requests().size(), 1u);
  // The request goes to the application's pzauth2 scheme, and its answer must come back at
  // pz123lite, the app ID with the suffix.
  EXPECT_TRUE(plazaApp.requests()[0].starts_with("pzauth2://authorize?")) << plazaApp.requests()[0];
  ASSERT_EQ(plazaApp.answers().size(), 1u);
  EXPECT_TRUE(plazaApp.answers()[0].starts_with("pz123lite://authorize#")) << plazaApp.answers()[0];
  EXPECT_EQ(session->accessTokenData()->loginType(), PZSessionLoginType::PlazaApplication);
  EXPECT_EQ(delegate->sources, (std::vector<std::string>{fvtest::kPlazaAppBundleID}));
}

TEST_F(PZSessionRoadsTest, BecomingActiveWhileTheBrowserHoldsTheLoginFailsIt) {
  fvtest::WebBrowser browser;
  // Held replies keep the login page from answering, so the browser load stays in flight.
  auto& loginPage = graph.routeFaults("GET", "dialog/oauth").holdReplies();
  auto session = PZSession::create("123", std::vector<std::string>{"email"}, std::nullopt,
                                   PZSessionTokenCachingStrategy::nullCacheInstance());
  delegate->session = session;
  auto heard = std::make_shared<std::vector<S>>();
  const auto& states = *heard;
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView,
                            [heard](const auto&, S state, const auto&) { heard->push_back(state); });
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return browser.loadsInFlight() == 1; }));
  // The user switches back without finishing.
  app.moveToBackground();
  app.moveToForeground();
  EXPECT_EQ(states, (std::vector<S>{S::ClosedLoginFailed}));
  // The held reply is released only after the failure, so it arrives late.
  loginPage.release();
  // The page's late answer opens nothing.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return browser.loadsInFlight() == 0; }));
  // The late answer leaves the already failed session closed.
  EXPECT_EQ(session->state(), S::ClosedLoginFailed);
}

}  // namespace
}  // namespace fv
