/*
 * Exercises the sign-in screen against a local OAuth provider, a loopback network and a UI driver:
 * a full sign-in saved to the keychain, where the web view sits under translucent bars, the shared
 * cookie store before and after, the back button, the clock check, load failures before and after
 * the view appears, titles from other hosts, and the keychain class operations. The fixture
 * registers one provider user and snapshots the shared cookie store and its policy. It records
 * each load notification in order as "started" or "stopped <kind>", then launches the world;
 * TearDown puts the store back. Network pages are awaited with runUntil, and timer steps are
 * driven with advance.
 */
#include "http/LTKOAuth2ViewControllerTouch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/HttpTestSupport.h"
#include "http/LTKOAuth2Keychain.h"
#include "platform/core/Clock.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/Reachability.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/ViewController.h"
#include "testing/LoopbackServer.h"
#include "testing/oauth/OAuthProvider.h"

namespace fv {
namespace {

using platform::Duration;
using platform::Error;
using platform::HttpCookie;
using platform::HttpCookieStorage;

// Keychain service for the tests that use the keychain; the account is "OAuth", the same value as
// kLTKOAuth2KeychainAccount.
constexpr const char* kScreenTestItem = "Screen Test Item";

class LTKOAuth2ViewControllerTouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The only user the provider knows, so the finished authorizer's email can be checked against
    // this one.
    world_.provider.addUser({.sub = "1001",
                       .email = "ann@example.org",
                       .emailVerified = true,
                       .name = "Ann Lee",
                       .familyName = "Lee",
                       .givenName = "Ann",
                       .picture = "",
                       .link = ""});
    // The cookies and policy are saved before the store is emptied, so TearDown can restore them
    // and each test starts with no provider cookies.
    previousCookies_ = HttpCookieStorage::shared().cookies();
    previousPolicy_ = HttpCookieStorage::shared().acceptPolicy();
    HttpCookieStorage::shared().removeAllCookies();
    // The stop kind comes from the notification's user info, so a cancel reads as "stopped
    // cancelled" and can be compared as a whole string.
    notices_.push_back(platform::NotificationCenter::defaultCenter().observe(
        kLTKOAuth2WebViewStartedLoading, [this](const platform::Notification&) { loadNotices_.push_back("started"); }));
    notices_.push_back(platform::NotificationCenter::defaultCenter().observe(
        kLTKOAuth2WebViewStoppedLoading, [this](const platform::Notification& n) {
          loadNotices_.push_back("stopped " + n.userInfo.asDictionary().get(kLTKOAuth2WebViewStopKindKey).asString());
        }));
    // An ASSERT in SetUp ends the test before its body runs, so no test runs against a world that
    // failed to launch.
    ASSERT_TRUE(world_.launch());
  }
  // The shared store is the process's: it is left as it was found.
  void TearDown() override {
    // The store is emptied before the saved cookies go back; otherwise cookies a test added would
    // stay alongside them.
    HttpCookieStorage::shared().removeAllCookies();
    HttpCookieStorage::shared().setCookies(previousCookies_);
    HttpCookieStorage::shared().setAcceptPolicy(previousPolicy_);
  }

  // Uses the form without a delegate, with an empty scope and the provider's client ID and secret.
  // The handler counts its calls and keeps the last authorizer and error, so tests can check that
  // the sign-in ended exactly once and how.
  std::shared_ptr<LTKOAuth2ViewControllerTouch> makeScreen(platform::OptionalText itemName = std::nullopt) {
    return LTKOAuth2ViewControllerTouch::controllerWithScope(
        std::string(""), world_.provider.options().clientId, world_.provider.options().clientSecret, std::move(itemName),
        [this](LTKOAuth2ViewControllerTouch&, const std::shared_ptr<LTKOAuth2Authentication>& auth,
               const std::optional<Error>& error) {
          ++finishCalls_;
          finishAuth_ = auth;
          finishError_ = error;
        });
  }
  void push(const std::shared_ptr<LTKOAuth2ViewControllerTouch>& screen) { world_.push(screen); }
  // The pages come over the real network: wait on the main loop for them.
  void runUntil(const std::function<bool()>& done) {
    // Loops the main run loop until `done` returns true, then settles the driver so that UI
    // changes caused by the last event are applied before assertions.
    fvtest::runLoopUntil(*platform::RunLoop::main(), done);
    world_.driver.settle();
  }
  // Moves the driver's time forward so timer-driven steps fire; 0.4 then 0.2 seconds brackets the
  // half-second delay tested below.
  void advance(double seconds) { EXPECT_TRUE(fvtest::succeeded(world_.driver.advance(Duration(seconds)))); }
  static HttpCookie cookie(std::string name, std::string value, std::string domain) {
    HttpCookie made;
    made.name = std::move(name);
    made.value = std::move(value);
    made.domain = std::move(domain);
    return made;
  }
  // Shaped like a web view's load failure: URL error domain, the given code, and the failing URL
  // string in the user info.
  static Error failureOf(const std::string& url, long code) {
    return Error(platform::kUrlErrorDomain, code, platform::Dictionary{{platform::kUrlErrorFailingUrlStringKey, url}});
  }

  fvtest::SignInScreenWorld world_;
  std::vector<HttpCookie> previousCookies_;
  HttpCookieStorage::AcceptPolicy previousPolicy_ = HttpCookieStorage::AcceptPolicy::Always;
  std::vector<platform::Subscription> notices_;
  std::vector<std::string> loadNotices_;
  int finishCalls_ = 0;
  std::shared_ptr<LTKOAuth2Authentication> finishAuth_;
  std::optional<Error> finishError_;
};

// With a keychain item name and no accessibility set, the item is stored with
// after-first-unlock-this-device-only accessibility and holds the authorizer's persistence string.
TEST_F(LTKOAuth2ViewControllerTouchTest, ASignInOnTheProviderPageEndsOnceAndIsKeptInTheKeychain) {
  auto screen = makeScreen(std::string(kScreenTestItem));
  screen->setInitialHTMLString(std::string("<html><body>Loading</body></html>"));
  push(screen);

  runUntil([&] { return finishCalls_ > 0; });
  // A second settle lets the screen's own pop finish before the top view controller is read.
  world_.driver.settle();
  ASSERT_EQ(finishCalls_, 1);
  EXPECT_FALSE(finishError_) << finishError_->description();
  ASSERT_TRUE(finishAuth_ && finishAuth_->canAuthorize());
  EXPECT_EQ(finishAuth_->userEmail(), "ann@example.org");
  EXPECT_NE(world_.app->screen->navigationController()->topViewController(), screen);  // popped itself

  auto stored = LTKOAuth2Keychain::defaultKeychain()->passwordForService(kScreenTestItem, "OAuth");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, finishAuth_->persistenceResponseString());
  EXPECT_EQ(LTKOAuth2Keychain::defaultKeychain()->accessibilityForService(kScreenTestItem, "OAuth"),
            kLTKOAuth2AccessibleAfterFirstUnlockThisDeviceOnly);

  // Started and stopped alternate, every start is stopped; the initial
  // page and the provider's page each had their pair.
  ASSERT_GE(loadNotices_.size(), 4u);
  // Even positions must be starts and odd ones stops (started, stopped, started, stopped...), so
  // no start goes without a stop and no stop comes twice.
  for (std::size_t i = 0; i < loadNotices_.size(); ++i)
    EXPECT_EQ(loadNotices_[i].starts_with("started"), i % 2 == 0) << i << ": " << loadNotices_[i];
  EXPECT_TRUE(loadNotices_.back().starts_with("stopped"));
}

// Under a translucent bar below the status bar, the web view's top must equal the bar's bottom and
// its bottom the view's bottom.
TEST_F(LTKOAuth2ViewControllerTouchTest, TheLoadingPageStartsBelowTheStatusAndNavigationBars) {
  auto screen = makeScreen();
  screen->setInitialHTMLString(
      std::string("<html><body bgcolor=silver><div align=center>Loading sign-in page...</div></body></html>"));
  push(screen);
  world_.driver.settle();
  const auto& bar = world_.app->screen->navigationController()->navigationBar();
  ASSERT_TRUE(bar.isTranslucent());
  EXPECT_GT(bar.frame().minY(), 0) << "the status bar is above the navigation bar";
  EXPECT_EQ(screen->webView()->frame().minY(), bar.frame().maxY());
  EXPECT_EQ(screen->webView()->frame().maxY(), screen->view()->bounds().maxY());
  // Waits for the sign-in to end so the screen does not outlive the test while it is still
  // loading.
  runUntil([&] { return finishCalls_ > 0; });
}

TEST_F(LTKOAuth2ViewControllerTouchTest, TheCookieStoreHoldsTheSameCookiesAfterTheScreenAsBefore) {
  // The store is the process's: emptied and its policy put back at the end, however the test ends.
  struct RestoreStore {
    // Captured when the test begins; the destructor also runs when an ASSERT returns early.
    HttpCookieStorage::AcceptPolicy policy = HttpCookieStorage::shared().acceptPolicy();
    ~RestoreStore() {
      HttpCookieStorage::shared().removeAllCookies();
      HttpCookieStorage::shared().setAcceptPolicy(policy);
    }
  } restore;
  // One cookie in the provider's domain and one elsewhere, with policy Never, so the test can see
  // the screen clear the provider's cookie, change the policy, and put both back.
  HttpCookieStorage::shared().setCookies({cookie("SID", "old", ".lumo.example"), cookie("pref", "1", "other.example")});
  HttpCookieStorage::shared().setAcceptPolicy(HttpCookieStorage::AcceptPolicy::Never);

  // Holding the authorization page keeps the screen shown and loading while the store is
  // inspected.
  world_.provider.route("/o/oauth2/auth").holdReplies();
  auto screen = makeScreen();
  push(screen);
  EXPECT_TRUE(fvtest::succeeded(world_.driver.savePng(fvtest::uiSamplePath("oauth2-sign-in-loading.png").string())));
  // While shown: the provider's cookies are gone, cookies are accepted.
  EXPECT_TRUE(HttpCookieStorage::shared().cookiesForDomain("lumo.example").empty());
  EXPECT_EQ(HttpCookieStorage::shared().acceptPolicy(), HttpCookieStorage::AcceptPolicy::OnlyFromMainDocumentDomain);
  // Cookies set while the screen is shown: a new provider SID and a third-party one. Neither may
  // survive; only the two original values remain afterwards.
  HttpCookieStorage::shared().setCookie(cookie("SID", "new", ".lumo.example"));
  HttpCookieStorage::shared().setCookie(cookie("track", "x", "ads.example"));
  // Lets the held page through, so the sign-in can finish and the screen can leave.
  world_.provider.route("/o/oauth2/auth").release();

  runUntil([&] { return finishCalls_ > 0; });
  world_.driver.settle();
  const auto after = HttpCookieStorage::shared().cookies();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& kept : after) EXPECT_TRUE(kept.value == "old" || kept.value == "1") << kept.name;
  EXPECT_EQ(HttpCookieStorage::shared().acceptPolicy(), HttpCookieStorage::AcceptPolicy::Never);
}

TEST_F(LTKOAuth2ViewControllerTouchTest, TheBackButtonEndsTheSignInOnceAndALaterCodeDoesNothing) {
  world_.provider.route("/o/oauth2/auth").holdReplies();
  auto screen = makeScreen();
  push(screen);
  // Waits until the provider holds the request, so the page is still loading when Back is tapped;
  // this forces the "cancelled" stop.
  ASSERT_TRUE(world_.provider.route("/o/oauth2/auth").waitUntilHeld(1, std::chrono::seconds(10)));
  runUntil([&] { return !loadNotices_.empty(); });
  EXPECT_TRUE(fvtest::succeeded(world_.driver.tapBack()));
  world_.driver.settle();

  ASSERT_EQ(finishCalls_, 1);
  ASSERT_TRUE(finishError_);
  EXPECT_EQ(finishError_->domain(), kLTKOAuth2ErrorDomain);
  EXPECT_EQ(finishError_->code(), static_cast<long>(LTKOAuth2ErrorCode::WindowClosed));
  // The page was still loading when the user left: its start got a stop.
  ASSERT_FALSE(loadNotices_.empty());
  // Exactly one pair: the load that was cut short still gets its stop, with kind "cancelled".
  EXPECT_EQ(loadNotices_, (std::vector<std::string>{"started", "stopped cancelled"}));
  world_.provider.route("/o/oauth2/auth").release();

  // A valid code handed to the already-ended sign-in must neither finish it a second time nor
  // start a token exchange.
  screen->signIn()->titleChanged("Success code=" + world_.provider.issueCode());
  advance(1);
  EXPECT_EQ(finishCalls_, 1);
  EXPECT_EQ(world_.requestsTo("/o/oauth2/token"), 0u);
}

// With the clock set to this date, the screen shows about:blank and the provider receives no
// request. The sign-in does not end by itself; Back ends it, once.
TEST_F(LTKOAuth2ViewControllerTouchTest, AClockBefore2011ShowsTheClockPageAndRequestsNothing) {
  world_.clock->setDate(platform::Date::fromSeconds(1293840000.0));
  auto screen = makeScreen();
  push(screen);
  advance(1);
  ASSERT_TRUE(screen->webView()->request());
  EXPECT_EQ(screen->webView()->request()->url().absoluteString(), "about:blank");
  EXPECT_EQ(world_.provider.server().requests().entries().size(), 0u);
  EXPECT_EQ(finishCalls_, 0);
  EXPECT_TRUE(fvtest::succeeded(world_.driver.tapBack()));  // the user's way out
  world_.driver.settle();
  EXPECT_EQ(finishCalls_, 1);
}

// Calling view() loads the view without pushing it, so viewDidAppear never runs. The failure then
// ends the sign-in after a delay: not at 0.4 seconds, but by 0.6 seconds, carrying the TimedOut
// code.
TEST_F(LTKOAuth2ViewControllerTouchTest, ALoadFailureBeforeTheViewAppearedEndsTheSignInHalfASecondLater) {
  auto screen = makeScreen();
  screen->view();
  const std::string page = LTKOAuth2SignIn::lumoAuthorizationURL().absoluteString();
  screen->didFailLoadWithError(*screen->webView(), failureOf(page, platform::UrlErrorCode::TimedOut));
  advance(0.4);
  EXPECT_EQ(finishCalls_, 0);
  advance(0.2);
  ASSERT_EQ(finishCalls_, 1);
  EXPECT_EQ(finishError_->code(), platform::UrlErrorCode::TimedOut);
}

// Once the view has appeared, a Cancelled failure does not end the sign-in; after the held page is
// released, the sign-in succeeds with no error.
TEST_F(LTKOAuth2ViewControllerTouchTest, ACancelledLoadAfterTheViewAppearedIsIgnored) {
  world_.provider.route("/o/oauth2/auth").holdReplies();
  auto screen = makeScreen();
  push(screen);
  advance(0.1);
  const std::string page = LTKOAuth2SignIn::lumoAuthorizationURL().absoluteString();
  screen->didFailLoadWithError(*screen->webView(), failureOf(page, platform::UrlErrorCode::Cancelled));
  advance(1);
  EXPECT_EQ(finishCalls_, 0);
  world_.provider.route("/o/oauth2/auth").release();
  runUntil([&] { return finishCalls_ > 0; });
  EXPECT_FALSE(finishError_);
}

// A second server on another host serves a page whose title carries a code the provider really
// issued.
TEST_F(LTKOAuth2ViewControllerTouchTest, ATitleFromAPageOfAnotherHostIsIgnored) {
  fvtest::LoopbackServer other;
  const std::string code = world_.provider.issueCode();
  other.route("GET", "/page", [code](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setBody("<html><head><title>Success code=" + code + "</title></head></html>", "text/html");
  });
  world_.provider.route("/o/oauth2/auth").holdReplies();
  auto screen = makeScreen();
  push(screen);
  screen->webView()->loadRequest(platform::UrlRequest(*platform::Url::parse(other.url("/page"))));
  // Waits for the title and for loading to stop, so the finish-load handling has already seen the
  // title.
  runUntil([&] { return screen->webView()->title().starts_with("Success") && !screen->webView()->isLoading(); });
  advance(1);
  // No code was taken, no token fetch was started, and no finish happened: the page's host is not
  // the authorization URL's host.
  EXPECT_EQ(screen->authentication()->code(), std::nullopt);
  EXPECT_FALSE(screen->signIn()->pendingFetcher());
  EXPECT_EQ(finishCalls_, 0);
  world_.provider.route("/o/oauth2/auth").release();
  // Back ends the sign-in so the screen does not outlive the test.
  EXPECT_TRUE(fvtest::succeeded(world_.driver.tapBack()));
  world_.driver.settle();
}

TEST_F(LTKOAuth2ViewControllerTouchTest, SavingAnAuthorizerThatCannotAuthorizeRemovesTheItem) {
  auto good = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::string(""), std::string("id"),
                                                                  std::string("secret"));
  good->setAccessToken(std::string("at"));
  good->setRefreshToken(std::string("rt"));
  // An authorizer with access and refresh tokens can authorize, so the save succeeds.
  ASSERT_TRUE(LTKOAuth2ViewControllerTouch::saveParamsToKeychainForName(kScreenTestItem, *good));

  auto restored = LTKOAuth2ViewControllerTouch::authForLumoFromKeychainForName(kScreenTestItem, std::string("id"),
                                                                               std::string("secret"));
  EXPECT_EQ(restored->refreshToken(), "rt");
  // Only the refresh token comes back; the access token is not part of the persistence string.
  EXPECT_EQ(restored->accessToken(), std::nullopt);  // only what the persistence string keeps
  EXPECT_EQ(restored->serviceProvider(), kLTKLumoProviderName);

  auto empty = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::string(""), std::string("id"),
                                                                   std::string("secret"));
  // An authorizer holding only an error string cannot authorize. Saving it fails with -1003 and
  // also removes the item saved above.
  empty->setErrorString(std::string("access_denied"));
  auto saved = LTKOAuth2ViewControllerTouch::saveParamsToKeychainForName(kScreenTestItem, std::nullopt, *empty);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().domain(), kLTKOAuth2ErrorDomain);
  EXPECT_EQ(saved.error().code(), kLTKOAuth2ErrorCannotStoreUnauthorizable);
  EXPECT_FALSE(LTKOAuth2Keychain::defaultKeychain()->passwordForService(kScreenTestItem, "OAuth").ok());
}

TEST_F(LTKOAuth2ViewControllerTouchTest, AnEmptyStoredItemReadsAsNoSignInWithoutError) {
  // Writes an item that exists but holds nothing, directly through the secure store.
  ASSERT_EQ(platform::secureStatusOf(platform::SecureStore::standard().setString(kScreenTestItem, "OAuth", "")),
            platform::secure_status::kSuccess);
  auto auth = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::string(""), std::string("id"),
                                                                  std::string("s"));
  auto found = LTKOAuth2ViewControllerTouch::authorizeFromKeychainForName(kScreenTestItem, *auth);
  ASSERT_TRUE(found.ok());
  // The read succeeds but reports false, and the authorizer is left unable to authorize.
  EXPECT_FALSE(*found);
  EXPECT_FALSE(auth->canAuthorize());
}

}  // namespace
}  // namespace fv
