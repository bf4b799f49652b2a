/*
 * Drives the container's sign-in screen end to end against a local OAuth provider in `world_`,
 * with a delegate that records each callback as a string. SetUp writes the provider's client id
 * and secret into the main bundle's info dictionary before launch, and TearDown puts the earlier
 * dictionary back. A typical test adds a user and pushes the screen that `viewController` returns.
 * It then runs the main run loop until the delegate has heard an outcome. Finally it checks the
 * events, the provider's requests, the preferences file and the keychain.
 */
#include "signin/LTKOAuth2ViewControllerTouchContainer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "data/prefs/PrefUserInfo.h"
#include "http/HttpTestSupport.h"
#include "http/LTKOAuth2Keychain.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/net/Reachability.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/ViewController.h"
#include "testing/oauth/OAuthProvider.h"

namespace fv {
namespace {

using platform::Duration;

// Each callback becomes one string, so a test can compare the whole sequence at once; an absent
// e-mail is recorded as "success (none)".
struct RecordingContainerDelegate : LTKOAuth2ViewControllerTouchContainerDelegate {
  void ltkOAuth2ViewControllerTouchContainerDelegateOnStartLogin() override { events.push_back("start"); }
  void ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(const platform::OptionalText& email) override {
    events.push_back("success " + email.value_or("(none)"));
  }
  void ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin() override { events.push_back("fail"); }
  std::vector<std::string> events;
};

class LTKOAuth2ViewControllerTouchContainerTest : public ::testing::Test {
 protected:
  // The copy is taken before anything changes, so TearDown can restore it and a test that removes
  // the secret cannot affect later tests.
  void SetUp() override {
    previousInfo_ = platform::Bundle::main().infoDictionary();
    auto info = previousInfo_;
    info.set(kLTKOAuth2ClientIDInfoKey, world_.provider.options().clientId);
    info.set(kLTKOAuth2ClientSecretInfoKey, world_.provider.options().clientSecret);
    platform::Bundle::main().setInfoDictionary(info);
    // A fatal failure here makes gtest skip the test body.
    ASSERT_TRUE(world_.launch());
  }
  void TearDown() override {
    platform::Bundle::main().setInfoDictionary(previousInfo_);
  }

  void addUser(std::string email) {
    // `sub` is fixed at "2002", which the first test reads back as the uid; the e-mail varies, and
    // an empty one drives the no-e-mail test.
    world_.provider.addUser({.sub = "2002",
                       .email = std::move(email),
                       .emailVerified = true,
                       .name = "Bo Chan",
                       .familyName = "Chan",
                       .givenName = "Bo",
                       .picture = "https://pics.example/bo.png",
                       .link = "https://profiles.example/bo"});
  }
  // Pushes the container's screen and waits for the outcome.
  std::shared_ptr<LTKOAuth2ViewControllerTouch> signIn() {
    auto screen = LTKOAuth2ViewControllerTouchContainer::viewController(delegate_);
    // `viewController` tells the delegate of the start before it returns, so exactly one event
    // exists before the push; the loop test clears the events first so this still holds on its
    // second pass.
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"start"}));
    world_.push(screen);
    return screen;
  }
  void runUntilOutcome() {
    // The outcome is any second event; on timeout the printed screen and request count show where
    // the flow stopped, and `settle` then lets the screen's dismissal finish.
    fvtest::runLoopUntil(*platform::RunLoop::main(), [&] { return delegate_->events.size() > 1; });
    if (delegate_->events.size() < 2) ADD_FAILURE() << world_.driver.printScreen() << world_.provider.server().requests().entries().size();
    world_.driver.settle();
  }
  std::string preferencesFile() const {
    // The raw bytes of the preferences file, so tests can prove a token or address was never
    // written in plain text.
    std::ifstream in(platform::UserDefaults::standard().path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fvtest::SignInScreenWorld world_;
  platform::Dictionary previousInfo_;
  // The fixture owns the delegate and the container gets only a weak reference, so the delegate
  // outlives every sign-in.
  std::shared_ptr<RecordingContainerDelegate> delegate_ = std::make_shared<RecordingContainerDelegate>();
};

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, ASignInRecordsTheAccountWithItsTokensOnlyInTheSecureStore) {
  addUser("bo@example.org");
  // Held weakly so the test does not keep the screen alive; the last check relies on it expiring.
  std::weak_ptr<LTKOAuth2ViewControllerTouch> screen = signIn();
  runUntilOutcome();
  ASSERT_EQ(delegate_->events, (std::vector<std::string>{"start", "success bo@example.org"}));

  std::string page;
  // The last request to the authorization page wins.
  for (const auto& r : world_.provider.server().requests().entries())
    if (r.path == "/o/oauth2/auth") page = r.query;
  const auto query = platform::parseQuery(page, platform::QueryEncoding::Plain);
  ASSERT_TRUE(query);
  std::vector<std::string> names;
  for (const auto& item : *query) names.push_back(item.name);
  // The exact names in this order: no client secret and no extra parameter reaches the
  // browser-facing query.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "hl", "redirect_uri", "response_type", "scope"}));
  EXPECT_NE(page.find("userinfo.profile"), std::string::npos);

  auto prefs = PrefUserInfo::sharedInstance();
  // Selects this account and login type, and `reset` reloads the fields from storage instead of
  // from memory.
  prefs->changeUserAccount(std::string("bo@example.org"), std::string(kLTKOAuth2ContainerLoginType));
  prefs->reset();
  const auto fields = prefs->fields();
  EXPECT_EQ(fields.uid, "2002");
  EXPECT_EQ(fields.email, "bo@example.org");
  EXPECT_EQ(fields.familyName, "Chan");
  EXPECT_EQ(fields.middleName, std::nullopt);
  EXPECT_EQ(fields.link, "https://profiles.example/bo");
  ASSERT_FALSE(world_.provider.accessTokens().empty());
  EXPECT_EQ(fields.accessToken, world_.provider.accessTokens().back());
  ASSERT_TRUE(fields.refreshToken);
  const std::string file = preferencesFile();
  // Neither token appears in the preferences file, which means they are kept only in the secure
  // store.
  EXPECT_EQ(file.find(world_.provider.accessTokens().back()), std::string::npos);
  EXPECT_EQ(file.find(*fields.refreshToken), std::string::npos);

  // No keychain item remains under the container's item name after a finished sign-in.
  EXPECT_FALSE(LTKOAuth2Keychain::defaultKeychain()->passwordForService(kLTKOAuth2ContainerKeychainItemName, "OAuth").ok());
  // The screen let go of the container, and the navigation stack of the screen.
  EXPECT_TRUE(screen.expired());
}

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, NoSecretIsBuiltInTheDeploymentsFileAloneNamesIt) {
  auto info = platform::Bundle::main().infoDictionary();
  // Without the key, `clientSecret` falls back to empty and logs once.
  info.remove(kLTKOAuth2ClientSecretInfoKey);
  platform::Bundle::main().setInfoDictionary(info);
  platform::LogCapture log;
  EXPECT_EQ(LTKOAuth2ViewControllerTouchContainer::clientSecret(), "");
  EXPECT_TRUE(log.contains("LTKOAuth2ClientSecret is not configured"));

  addUser("bo@example.org");
  signIn();
  runUntilOutcome();
  // The empty secret still goes into the token exchange; the provider answers 401 and the
  // container reports failure.
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"start", "fail"}));
  const auto requests = world_.provider.tokenRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().field("client_secret"), "");
  EXPECT_EQ(requests.front().status, 401);
}

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, AProfileWithoutEmailSucceedsWithNone) {
  addUser("");
  signIn();
  runUntilOutcome();
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"start", "success (none)"}));
}

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, FailedExchangeOrProfileFetchEndsInFailLoginAndWritesNothing) {
  // One failure of the token exchange, then one of the profile fetch, each on a fresh sign-in.
  for (const char* path : {"/o/oauth2/token", "/oauth2/v3/userinfo"}) {
    SCOPED_TRACE(path);
    addUser("bo@example.org");
    delegate_->events.clear();
    // Only the next request on that route fails, with 500; `clearFaults` below keeps it from
    // reaching the second pass.
    world_.provider.route(path).failNext(1, 500);
    signIn();
    runUntilOutcome();
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"start", "fail"}));
    EXPECT_EQ(preferencesFile().find("bo@example.org"), std::string::npos);
    world_.provider.route(path).clearFaults();
  }
}

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, TheBackButtonFailsTheLoginAndALaterCodeDoesNothing) {
  addUser("bo@example.org");
  // Held replies keep the sign-in page from loading, so the back button is tapped while the flow
  // is still open.
  world_.provider.route("/o/oauth2/auth").holdReplies();
  auto screen = signIn();
  // This confirms the page request reached the provider before the tap.
  ASSERT_TRUE(world_.provider.route("/o/oauth2/auth").waitUntilHeld(1, std::chrono::seconds(10)));
  EXPECT_TRUE(fvtest::succeeded(world_.driver.tapBack()));
  world_.driver.settle();
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"start", "fail"}));

  // A success title with a valid code arriving after the screen was abandoned must not set a code,
  // report twice, or save the account.
  screen->signIn()->titleChanged("Success code=" + world_.provider.issueCode());
  EXPECT_EQ(screen->authentication()->code(), std::nullopt);
  EXPECT_EQ(delegate_->events.size(), 2u);
  EXPECT_EQ(preferencesFile().find("bo@example.org"), std::string::npos);
  // This lets the held reply go, so the provider has no pending request when the test ends.
  world_.provider.route("/o/oauth2/auth").release();
}

TEST_F(LTKOAuth2ViewControllerTouchContainerTest, SignOutRevokesOnlyAProviderGrantAndAlwaysRemovesTheItem) {
  auto keychain = LTKOAuth2Keychain::defaultKeychain();
  ASSERT_TRUE(keychain->setPassword("refresh_token=old", kLTKOAuth2ContainerKeychainItemName, std::nullopt, "OAuth").ok());
  auto container = LTKOAuth2ViewControllerTouchContainer::initWithDelegate(delegate_);
  // With only a keychain item and no authorizer, sign-out removes the item but sends nothing to
  // the provider.
  container->signOut();
  EXPECT_FALSE(keychain->passwordForService(kLTKOAuth2ContainerKeychainItemName, "OAuth").ok());
  EXPECT_EQ(world_.provider.server().requests().entries().size(), 0u);

  addUser("bo@example.org");
  auto auth = LTKOAuth2SignIn::standardLumoAuthenticationForScope(LTKOAuth2ViewControllerTouchContainer::scope(),
                                                                  world_.provider.options().clientId,
                                                                  world_.provider.options().clientSecret);
  const std::string refresh = world_.provider.issueRefreshToken();
  auth->setRefreshToken(refresh);
  container->setAuth(auth);
  EXPECT_TRUE(container->isSignedIn());
  // Revocation ends asynchronously, so the test waits for a fetcher's stop notification before it
  // checks the revoked tokens.
  fvtest::NotificationCount fetchesStopped(kLTKHTTPFetcherStoppedNotification, nullptr);
  container->signOut();
  EXPECT_FALSE(container->isSignedIn());
  EXPECT_EQ(container->auth(), nullptr);
  fvtest::runLoopUntil(*platform::RunLoop::main(), [&] { return fetchesStopped.value() > 0; });
  // Exactly the one refresh token set on the authorizer was revoked.
  EXPECT_EQ(world_.provider.revokedTokens(), (std::vector<std::string>{refresh}));
}

}  // namespace
}  // namespace fv
