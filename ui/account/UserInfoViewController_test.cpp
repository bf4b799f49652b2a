// The account screen: the provider's sign-in against its stand-in (with the
// account picture served by the same TLS server), the social network's
// sign-in against the graph stand-in, sign-out of either kind and the
// network indicator.

#include "ui/account/UserInfoViewController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefUserInfo.h"
#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetcher.h"
#include "http/LTKOAuth2ViewControllerTouch.h"
#include "platform/device/Bundle.h"
#include "platform/media/Image.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZProfilePictureView.h"
#include "social/views/ViewsTestSupport.h"
#include "testing/PumpUntil.h"
#include "transfer/sharing/PZSessionManager.h"
#include "ui/frame/BaseController.h"
#include "ui/frame/LaterScreens.h"
#include "ui/UiTestSupport.h"
#include "ui/account/PlazaSocialSession.h"
#include "ui/menu/MenuScreens.h"
#include "ui/menu/OptionMenu.h"

namespace fv {
namespace {

using platform::Duration;

constexpr const char* kAccountAppId = "123";
constexpr const char* kAccountProfileName = "Kim's phone";

// What the screen shows, one word per view that is visible.
std::vector<std::string> visibleParts(const UserInfoViewController& screen) {
  std::vector<std::string> parts;
  if (!screen.defaultProfilePictureView()->isHidden()) parts.push_back("provider picture");
  if (!screen.pzPprofilePic()->isHidden()) parts.push_back("social picture");
  if (!screen.lblProfileName()->isHidden()) parts.push_back("name " + screen.lblProfileName()->text());
  if (!screen.btnLogInWithLumo()->isHidden()) parts.push_back("provider sign-in");
  if (!screen.pzButtonViewContainer()->isHidden())
    parts.push_back(screen.lblPlazaUnavailable() ? "social sign-in not available" : "social sign-in");
  if (!screen.btnLogOut()->isHidden()) parts.push_back("sign-out");
  return parts;
}

const std::vector<std::string> kSignedOutParts{"provider sign-in", "social sign-in"};

// A PNG of a red square, as a provider's picture server would send it.
std::string accountPicturePng() {
  auto bitmap = platform::Bitmap::create(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) bitmap->setPixel(x, y, platform::Rgba{200, 30, 30, 255});
  const auto png = platform::Image(std::move(*bitmap)).pngData();
  return std::string(png->begin(), png->end());
}

// The screen presented from the test application's screen, as the main
// screens present it.
std::shared_ptr<UserInfoViewController> presentAccountScreen(platform::ViewController& from,
                                                             platform::UiDriver& driver) {
  auto screen = UserInfoViewController::create();
  from.presentViewController(platform::NavigationController::withRoot(screen), true);
  driver.settle();
  return screen;
}

// --- The sign-in provider's account

// The provider's stand-in (which also serves the account pictures over
// TLS), the social client fresh and signed out, the English strings and a
// profile name of the user's own.
class UserInfoProviderTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  fvtest::SignInScreenWorld world;
  fvtest::ScopedEnglishStrings strings;
  std::shared_ptr<UserInfoViewController> screen;

  void SetUp() override {
    platform::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
    platform::Bundle::main().setInfoDictionary(
        {{kLTKOAuth2ClientIDInfoKey, world.provider.options().clientId},
         {kLTKOAuth2ClientSecretInfoKey, world.provider.options().clientSecret}});
    PZSettings::setDefaultAppID(std::string(kAccountAppId));
    PZSettings::setShouldAutoPublishInstall(false);
    PZSessionManager::reset();
    PrefManager::setProfileName(std::string(kAccountProfileName));
    ASSERT_TRUE(world.launch());
    world.provider.addUser({.sub = "3003",
                            .email = "kim@example.org",
                            .name = "Kim Lee",
                            .familyName = "Lee",
                            .givenName = "Kim",
                            .picture = world.provider.server().url("/pictures/kim.png"),
                            .link = "https://profiles.example/kim"});
    world.provider.server().route("GET", fvtest::PathMatch::exact("/pictures/kim.png"),
                                  [png = accountPicturePng()](auto&, fvtest::ServerResponse& response) {
                                    response.setBody(png, "image/png");
                                  });
  }
  void TearDown() override {
    screen.reset();
    world.driver.settle();
    PZSessionManager::reset();
    platform::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
  }

  // An account signed in earlier, with its picture at `picture`.
  static void storeAccount(const std::string& picture) {
    auto account = PrefUserInfo::sharedInstance();
    PrefUserInfo::Fields fields;
    fields.email = "kim@example.org";
    fields.name = "Kim Lee";
    fields.accessToken = "stored-access";
    fields.picturePath = picture;
    account->writeUserAccount("kim@example.org", PrefUserInfo::kLoginTypeOAuth20, fields);
    account->changeUserAccount(std::string("kim@example.org"), std::string(PrefUserInfo::kLoginTypeOAuth20));
  }
  void present() { screen = presentAccountScreen(*world.app->screen, world.driver); }
  bool pictureSettled() {
    const bool settled = fvtest::pumpUntil([&] { return !screen->isFetchingPicture(); });
    world.driver.settle();
    return settled;
  }
  // Taps the provider's button and lets its sign-in run to its end.
  void signInWithProvider() {
    ASSERT_TRUE(fvtest::succeeded(world.driver.tap(*screen->btnLogInWithLumo())));
    auto account = PrefUserInfo::sharedInstance();
    ASSERT_TRUE(fvtest::pumpUntil([&] { return account->isLoggedIn() || !account->loginType(); }));
    // The sign-in screen's pop.
    ASSERT_TRUE(fvtest::succeeded(world.driver.advance(Duration(0.5))));
    EXPECT_EQ(screen->navigationController()->topViewController(), screen);
  }
};

TEST_F(UserInfoProviderTest, AStoredAccountsPictureComesOverHttpsAndFadesInUnderTheProfileName) {
  storeAccount(world.provider.server().url("/pictures/kim.png"));
  present();
  EXPECT_EQ(screen->title(), strings.text("app_name"));
  for (const auto& button : {screen->btnLogInWithLumo(), screen->btnLogOut()}) {
    const auto background = button->backgroundImageForState(platform::kControlStateNormal);
    ASSERT_TRUE(background) << button->currentTitle();
    EXPECT_TRUE(background->isStretchable());
  }
  EXPECT_EQ(visibleParts(*screen),
            (std::vector<std::string>{"provider picture", std::string("name ") + kAccountProfileName, "sign-out"}));
  ASSERT_TRUE(pictureSettled());
  const auto picture = screen->defaultProfilePictureView()->image();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelSize().width, 40);
  // The fade has run its 0.25 s.
  ASSERT_TRUE(fvtest::succeeded(world.driver.advance(Duration(0.3))));
  EXPECT_EQ(screen->defaultProfilePictureView()->alpha(), 1.0);

  EXPECT_NE(world.driver.printScreen().find(kAccountProfileName), std::string::npos);
  ASSERT_TRUE(fvtest::succeeded(world.driver.savePng(fvtest::uiSamplePath("account-provider.png").string())));
  EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
}

TEST_F(UserInfoProviderTest, APictureThatIsNotHttpOrTooLargeOrNoImageShowsNone) {
  const std::string png = accountPicturePng();
  const std::string file = platform::Sandbox::current()->documentsDirectory() + "/kim.png";
  ASSERT_TRUE(
      platform::FileManager::writeAtomically(file, platform::toBytes(png), 0600, platform::ModeFromUmask::Apply));
  constexpr std::uint64_t kOver = UserInfoViewController::kMaxPictureBytes + 1;
  auto& server = world.provider.server();
  // A large picture whose length is announced, and one that never says.
  server.route("GET", fvtest::PathMatch::exact("/pictures/announced.png"), [png](auto&, fvtest::ServerResponse& r) {
    r.setStreamedBody(kOver, [png](std::uint64_t offset, fvtest::BodySink& sink) {
      const std::string piece = offset == 0 ? png : std::string(64 * 1024, '\0');
      return sink.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), kOver - offset)));
    }, "image/png");
  });
  server.route("GET", fvtest::PathMatch::exact("/pictures/endless.png"), [png](auto&, fvtest::ServerResponse& r) {
    r.setChunkedBody([png](std::uint64_t offset, fvtest::BodySink& sink) {
      return sink.write(offset == 0 ? png : std::string(64 * 1024, '\0'));
    }, "image/png");
  });
  server.route("GET", fvtest::PathMatch::exact("/pictures/text.png"),
               [](auto&, fvtest::ServerResponse& r) { r.setBody("not a picture", "image/png"); });
  server.route("GET", fvtest::PathMatch::exact("/pictures/gone.png"),
               [png](auto&, fvtest::ServerResponse& r) { r.setStatus(404); r.setBody(png, "image/png"); });

  const struct {
    std::string address;
    bool fetched;
  } cases[] = {
      {platform::Url::fileUrl(file).absoluteString(), false},
      {server.url("/pictures/announced.png"), true},
      {server.url("/pictures/endless.png"), true},
      {server.url("/pictures/text.png"), true},
      {server.url("/pictures/gone.png"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const size_t before = server.requests().size();
    storeAccount(c.address);
    present();
    ASSERT_TRUE(pictureSettled());
    // A quick refusal can end the fetch before present() returns: what the
    // server received tells whether one went out.
    EXPECT_EQ(server.requests().size() > before, c.fetched);
    EXPECT_FALSE(screen->defaultProfilePictureView()->image());
    EXPECT_FALSE(screen->defaultProfilePictureView()->isHidden());
    screen->onPressedDone();
    world.driver.settle();
  }
}

TEST_F(UserInfoProviderTest, AProviderSignInMakesTheEmailTheCurrentAccountAndAFailedOneLeavesItSignedOut) {
  present();
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);
  ASSERT_TRUE(fvtest::succeeded(world.driver.savePng(fvtest::uiSamplePath("account-signed-out.png").string())));
  EXPECT_NE(world.driver.printScreen().find(strings.text("user_info_btn_login_lumo")), std::string::npos);

  // A failed exchange: signed out, no type left behind. The tap runs the
  // loop for as long as work is ready, and with a busy main loop the
  // loopback replies are ready each time: the whole failed sign-in could end
  // before the tap returns. The exchange is held at the provider while the
  // sign-in is seen under way.
  auto& exchange = world.provider.route("/o/oauth2/token");
  exchange.holdReplies().failNext(1, 500);
  fvtest::NotificationCount fetchesStarted(kLTKOAuth2FetchStarted, nullptr);
  ASSERT_TRUE(fvtest::succeeded(world.driver.tap(*screen->btnLogInWithLumo())));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return fetchesStarted.value() > 0; })) << "the code's exchange began";
  auto account = PrefUserInfo::sharedInstance();
  EXPECT_EQ(account->loginType(), OptionalText(PrefUserInfo::kLoginTypeOAuth20)) << "the sign-in is under way";
  EXPECT_FALSE(account->isLoggedIn());
  exchange.release();
  ASSERT_TRUE(fvtest::pumpUntil([&] { return !account->loginType(); }));
  EXPECT_EQ(world.requestsTo("/o/oauth2/auth"), 1u) << "the provider's sign-in page was shown";
  world.driver.settle();
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);

  signInWithProvider();
  EXPECT_EQ(account->userAccount(), OptionalText("kim@example.org"));
  EXPECT_EQ(account->loginType(), OptionalText(PrefUserInfo::kLoginTypeOAuth20));
  EXPECT_EQ(visibleParts(*screen),
            (std::vector<std::string>{"provider picture", std::string("name ") + kAccountProfileName, "sign-out"}));
  ASSERT_TRUE(pictureSettled());
  EXPECT_TRUE(screen->defaultProfilePictureView()->image());
}

TEST_F(UserInfoProviderTest, AnAnswerCountsOnlyWhileTheProviderSignInStandsAndNotAfterTheScreenWent) {
  present();
  // Another sign-in took over meanwhile: the provider's answers are dropped.
  auto account = PrefUserInfo::sharedInstance();
  account->changeUserAccount(std::string("ada"), std::string(PrefUserInfo::kLoginTypePlaza));
  screen->ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(std::string("kim@example.org"));
  screen->ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin();
  EXPECT_EQ(account->userAccount(), OptionalText("ada"));
  EXPECT_EQ(account->loginType(), OptionalText(PrefUserInfo::kLoginTypePlaza));

  // The screen leaves while the sign-in page loads (held at the provider, so
  // that no token exchange is left in flight when the test ends); whatever
  // comes after reaches nobody and signs nobody in.
  account->changeUserAccount(std::nullopt, std::nullopt);
  world.provider.route("/o/oauth2/auth").holdReplies();
  ASSERT_TRUE(fvtest::succeeded(world.driver.tap(*screen->btnLogInWithLumo())));
  std::weak_ptr<UserInfoViewController> gone = screen;
  screen->dismissViewController(false);
  screen.reset();
  world.driver.settle();
  EXPECT_TRUE(gone.expired());
  world.provider.route("/o/oauth2/auth").release();
  world.driver.settle();
  EXPECT_FALSE(account->isLoggedIn());
}

TEST_F(UserInfoProviderTest, APictureArrivingAfterTheScreenWentIsDropped) {
  auto& picture = world.provider.server().route("GET", fvtest::PathMatch::exact("/pictures/late.png"),
                                                [png = accountPicturePng()](auto&, fvtest::ServerResponse& r) {
                                                  r.setBody(png, "image/png");
                                                });
  picture.holdReplies();
  storeAccount(world.provider.server().url("/pictures/late.png"));
  present();
  ASSERT_TRUE(screen->isFetchingPicture());
  std::weak_ptr<UserInfoViewController> gone = screen;
  world.app->screen->dismissViewController(false);
  screen.reset();
  world.driver.settle();
  ASSERT_TRUE(gone.expired());
  // The answer goes out now; the fetch that asked was cancelled with the
  // screen, so nothing reaches the screen's memory.
  picture.release();
  ASSERT_TRUE(fvtest::succeeded(world.driver.advance(Duration(0.5))));
  world.driver.settle();
}

TEST_F(UserInfoProviderTest, SigningOutRemovesTheTokensAndRevokesTheProvidersGrant) {
  present();
  signInWithProvider();
  auto account = PrefUserInfo::sharedInstance();
  ASSERT_TRUE(account->isLoggedIn());
  const OptionalText refresh = account->refreshToken();
  ASSERT_TRUE(refresh);
  ASSERT_TRUE(account->accessToken());

  // The revocation's fetch runs on its own after sign-out; the test waits for
  // it to end so that nothing of it is left when the test does.
  std::atomic<int> fetchesStopped{0};
  const auto stopped = platform::NotificationCenter::defaultCenter().observe(
      kLTKHTTPFetcherStoppedNotification, [&](auto&) { ++fetchesStopped; });
  ASSERT_TRUE(fvtest::succeeded(world.driver.tap(*screen->btnLogOut())));
  world.driver.settle();
  EXPECT_FALSE(account->isLoggedIn());
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);
  ASSERT_TRUE(world.provider.waitForRevocations(1, std::chrono::seconds(20)));
  EXPECT_EQ(world.provider.revokedTokens(), std::vector<std::string>{*refresh});
  ASSERT_TRUE(fvtest::pumpUntil([&] { return fetchesStopped > 0; }));
  world.driver.settle();

  // The same account made current again has its fields but no tokens.
  account->changeUserAccount(std::string("kim@example.org"), std::string(PrefUserInfo::kLoginTypeOAuth20));
  EXPECT_EQ(account->email(), OptionalText("kim@example.org"));
  EXPECT_FALSE(account->accessToken());
  EXPECT_FALSE(account->refreshToken());
}

TEST_F(UserInfoProviderTest, TheNetworkIndicatorFollowsTheSignInsLoadsAndGoesOffWhenTheScreenLeavesMidLoad) {
  auto& app = platform::Application::sharedApplication();
  auto& center = platform::NotificationCenter::defaultCenter();
  present();
  // A stop whose start this screen never heard leaves the count at 0.
  center.post(kLTKOAuth2FetchStopped);
  EXPECT_EQ(screen->networkActivityCounter(), 0);
  center.post(kLTKOAuth2FetchStarted);
  EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
  center.post(kLTKOAuth2WebViewStartedLoading);
  center.post(kLTKOAuth2FetchStopped);
  EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
  center.post(kLTKOAuth2WebViewStoppedLoading);
  EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());

  // The sign-in page is held at the provider: the screen leaves mid-load.
  world.provider.route("/o/oauth2/auth").holdReplies();
  ASSERT_TRUE(fvtest::succeeded(world.driver.tap(*screen->btnLogInWithLumo())));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return screen->networkActivityCounter() > 0; }));
  EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
  world.app->screen->dismissViewController(false);
  screen.reset();
  world.driver.settle();
  EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
  world.provider.route("/o/oauth2/auth").release();
}

TEST_F(UserInfoProviderTest, TheInstalledEntryMakesTheAccountScreen) {
  LaterScreens later;
  installUserInfoScreen(later);
  ASSERT_TRUE(later.userInfo);
  EXPECT_TRUE(std::dynamic_pointer_cast<UserInfoViewController>(later.userInfo()));
}

// --- The social network's account

// The graph stand-in with its user Ada (id 1001), the application's id
// "123", the English strings and the test application's screen to present
// from.
class UserInfoSocialTest : public fvtest::GraphServiceClientTest {
 protected:
  fvtest::ScopedEnglishStrings strings;
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app;
  std::shared_ptr<UserInfoViewController> screen;

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    PZSettings::setDefaultAppID(std::string(kAccountAppId));
    PZSessionManager::reset();
    PrefManager::setProfileName(std::string(kAccountProfileName));
    platform::Application::sharedApplication().reset();
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
    ASSERT_TRUE(driver->launch(app));
  }
  void TearDown() override {
    screen.reset();
    driver.reset();
    PZSessionManager::reset();
    platform::Application::sharedApplication().reset();
    GraphServiceClientTest::TearDown();
  }
  void present() { screen = presentAccountScreen(*app->screen, *driver); }
};

TEST_F(UserInfoSocialTest, ASocialSignInShowsTheUsersPictureIdAndSigningOutClosesTheSessionAndItsToken) {
  fvtest::cacheGraphToken(graph, *clock, kGraphUserId, kAccountAppId);
  present();
  // The login button tells the screen 0.01 s after it is set up.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.02))));
  auto account = PrefUserInfo::sharedInstance();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return account->isLoggedIn(); }))
      << (PZSession::activeSessionIfOpen() ? "open" : "not open") << " user "
      << (screen->pzLoginView()->user() ? "known" : "unknown") << " account "
      << account->userAccount().value_or("-") << " type " << account->loginType().value_or("-") << " id "
      << screen->pzPprofilePic()->profileID().value_or("-");
  driver->settle();
  EXPECT_EQ(account->loginType(), OptionalText(PrefUserInfo::kLoginTypePlaza));
  EXPECT_EQ(account->uid(), OptionalText(kGraphUserId));
  EXPECT_EQ(account->name(), OptionalText("Ada"));
  auto session = PZSession::activeSessionIfOpen();
  ASSERT_TRUE(session);
  EXPECT_EQ(account->accessToken(), session->accessToken());
  EXPECT_EQ(screen->pzPprofilePic()->profileID(), std::optional<std::string>(kGraphUserId));
  EXPECT_TRUE(screen->pzLoggedInUser());
  EXPECT_EQ(visibleParts(*screen),
            (std::vector<std::string>{"social picture", std::string("name ") + kAccountProfileName, "sign-out"}));
  ASSERT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("account-social.png").string())));

  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnLogOut())));
  driver->settle();
  EXPECT_FALSE(session->isOpen());
  EXPECT_FALSE(PZSessionTokenCachingStrategy::defaultInstance()->fetchTokenInformation());
  EXPECT_FALSE(account->isLoggedIn());
  EXPECT_FALSE(screen->pzLoggedInUser());
  EXPECT_EQ(screen->pzPprofilePic()->profileID(), std::nullopt);
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);
  settle();
}

TEST_F(UserInfoSocialTest, AFailedSocialSignInShowsItsAlertAndTheScreenAsTheAccountStands) {
  present();
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);
  screen->loginViewHandleError(*screen->pzLoginView(), platform::Error("PZErrorDomain", 2));
  driver->settle();
  auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), strings.text("user_info_plaza_login_fail_title"));
  EXPECT_EQ(alert->message(), strings.text("user_info_plaza_login_fail_message"));
  EXPECT_EQ(fvtest::printedPanels().back().find(strings.text("btn_confirm")) != std::string::npos, true);
  EXPECT_EQ(visibleParts(*screen), kSignedOutParts);
  ASSERT_TRUE(alert->tapButton(0));
  driver->settle();
  EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
}

// --- The account screen as the application opens it

// The social session and the screens installed as the application installs
// them, over a main screen whose option menu opens the account screen; the
// social client has no application id, in code or in the bundle.
class UserInfoAssemblyTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  UserInfoAssemblyTest() {
    PZSettings::reset();
    PZSession::reset();
    platform::Bundle::main().setInfoDictionary({});
    installedSocialSession = installPlazaSocialSession(SocialSeams::shared());
    installMenuScreens(LaterScreens::shared());
    installUserInfoScreen(LaterScreens::shared());
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  ~UserInfoAssemblyTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    OptionMenu::sharedInstance()->dismiss(false);
    keyServer.stop();
    driver.reset();
    app->session.reset();
    SocialSeams::shared().clear();
    PZSession::reset();
    PZSettings::reset();
    platform::Application::sharedApplication().reset();
  }

  bool installedSocialSession = false;
  std::shared_ptr<fvtest::SessionStackApp<BaseController>> app =
      std::make_shared<fvtest::SessionStackApp<BaseController>>();
};

TEST_F(UserInfoAssemblyTest, WithoutASocialAppIdTheProfileRowOpensTheProviderSignInAndSaysTheOtherIsNotAvailable) {
  EXPECT_FALSE(installedSocialSession);
  app->root->barButtonMore()->activate();
  driver->settle();
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(OptionMenu::kButtonUserInfo)));
  driver->settle();
  auto account = std::dynamic_pointer_cast<UserInfoViewController>(driver->topScreen());
  ASSERT_TRUE(account) << driver->printScreen();
  EXPECT_FALSE(account->pzLoginView());
  EXPECT_EQ(visibleParts(*account), (std::vector<std::string>{"provider sign-in", "social sign-in not available"}));
  const std::string note = strings.text("user_info_plaza_login_unavailable");
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(account->lblPlazaUnavailable()->text(), note);
  const std::string printed = driver->printScreen();
  EXPECT_NE(printed.find(note), std::string::npos) << printed;
  EXPECT_NE(printed.find(strings.text("user_info_btn_login_lumo")), std::string::npos) << printed;
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("account-without-social-app-id.png").string())));
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  EXPECT_EQ(driver->topScreen(), app->root) << "the person is back on the main screen";
}

}  // namespace
}  // namespace fv
