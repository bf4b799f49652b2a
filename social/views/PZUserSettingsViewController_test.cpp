/*
 * Each test drives the settings screen inside an application launched by the UI driver, with the
 * graph service fixture acting as the social network. Screens are made with create() and presented
 * modally by presented(), which waits for the driver to settle; loggedInWithUser() also caches a
 * token first and runs the main loop until the user object arrives. The delegate records every
 * message as a string, so tests compare both which messages arrived and in what order. SetUp
 * points the main bundle at the drawn artwork and TearDown restores it and the device idiom,
 * because both settings are process-wide.
 */
#include "social/views/PZUserSettingsViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/media/Image.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZProfilePictureView.h"
#include "social/views/ViewsTestSupport.h"
#include "testing/TemporaryDirectory.h"

namespace {

using fv::PZSession;
using fv::PZUserSettingsViewController;
using platform::InterfaceIdiom;
using platform::InterfaceOrientation;

// Appends one short string per delegate message; errors carry their numeric code, so a test
// matches them as "error N".
class RecordingSettingsDelegate : public fv::PZUserSettingsDelegate {
 public:
  void loginViewControllerWillLogUserOut(PZUserSettingsViewController&) override { events.push_back("will out"); }
  void loginViewControllerDidLogUserOut(PZUserSettingsViewController&) override { events.push_back("did out"); }
  void loginViewControllerWillAttemptToLogUserIn(PZUserSettingsViewController&) override {
    events.push_back("will in");
  }
  void loginViewControllerDidLogUserIn(PZUserSettingsViewController&) override { events.push_back("did in"); }
  void loginViewControllerReceivedError(PZUserSettingsViewController&, const platform::Error& error) override {
    events.push_back("error " + std::to_string(error.code()));
  }
  std::vector<std::string> events;
};

// The settings screen on a phone screen of an application the driver runs,
// the drawn resource bundle in the main bundle, the graph service stand-in
// (whose one user is Ada) as the social network.
class PZUserSettingsViewControllerTest : public fvtest::GraphServiceClientTest {
 protected:
  // SetUp makes this the default app ID and cacheToken stores the token under it, so the screen's
  // silent open finds a token for the same app.
  static constexpr const char* kSettingsAppId = "123";
  using Screen = fvtest::SingleScreenApp<platform::ViewController>;

  // The whole fixture renders at scale 2.0; pixelAt below takes the same 2.0 to turn points into
  // pixels.
  fvtest::ScopedScreenScale screenScale{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<Screen> app;
  std::shared_ptr<RecordingSettingsDelegate> delegate = std::make_shared<RecordingSettingsDelegate>();
  // Keeps the main bundle's resource directory from before SetUp so TearDown can restore it;
  // otherwise a later test would still see the drawn bundle or an empty directory.
  std::string previousResources;

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    fv::PZSettings::setDefaultAppID(std::string(kSettingsAppId));
    // Read before the next line overwrites it.
    previousResources = platform::Bundle::main().resourceDirectory();
    platform::Bundle::main().setResourceDirectory(FV_PZ_IMAGE_DIR);
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<Screen>();
    // ASSERT in SetUp stops the test at once if the application fails to launch.
    ASSERT_TRUE(driver->launch(app));
  }
  void TearDown() override {
    // The driver is destroyed first, then the process-wide settings are put back, including the
    // idiom a test may have switched to Pad.
    driver.reset();
    platform::Bundle::main().setResourceDirectory(previousResources);
    platform::Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    GraphServiceClientTest::TearDown();
  }

  // The token is for kGraphUserId and uses the fixture's clock, so the screen's silent open
  // succeeds without login UI.
  void cacheToken() { fvtest::cacheGraphToken(graph, *clock, kGraphUserId, kSettingsAppId); }
  std::shared_ptr<PZUserSettingsViewController> presented() {
    auto screen = PZUserSettingsViewController::create();
    // The delegate is set before presenting so the messages sent while the screen appears are
    // recorded.
    screen->setDelegate(delegate);
    screen->presentModallyFromViewController(app->screen, false, {});
    driver->settle();
    return screen;
  }
  std::shared_ptr<PZUserSettingsViewController> loggedInWithUser() {
    cacheToken();
    auto screen = presented();
    // EXPECT rather than ASSERT because the helper returns a value; on timeout the test goes on
    // with me() still null.
    EXPECT_TRUE(fvtest::runMainLoopUntil([&] { return screen->me() != nullptr; }));
    driver->settle();
    return screen;
  }
  // Keeps only the screen's own usage events from the session's buffered app events, dropping
  // every other name.
  static std::vector<fvtest::BufferedAppEvent> usageEvents(const std::shared_ptr<PZSession>& session) {
    auto events = fvtest::bufferedAppEvents(session);
    std::erase_if(events, [](const fvtest::BufferedAppEvent& e) {
      return e.name != PZUserSettingsViewController::kUsageEventName;
    });
    return events;
  }
};

TEST_F(PZUserSettingsViewControllerTest, ACachedTokenOpensSilentlyThenTheUserArrives) {
  cacheToken();
  // The client sends "me" inside a batch.
  auto& me = graph.routeFaults("POST", "").holdReplies();
  auto screen = presented();
  ASSERT_NE(PZSession::activeSessionIfOpen(), nullptr);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will in", "did in"}));
  EXPECT_FALSE(screen->attemptingLogin());
  EXPECT_EQ(screen->connectedStateLabel()->text(), "Logged in");
  EXPECT_EQ(screen->loginLogoutButton()->currentTitle(), "Log Out");
  EXPECT_FALSE(screen->profilePicture()->isHidden());
  EXPECT_EQ(screen->profilePicture()->profileID(), std::nullopt);

  me.release();
  // Once the reply is released, the main loop runs until me() is set, then the driver settles the
  // new layout.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return screen->me() != nullptr; }));
  driver->settle();
  EXPECT_EQ(screen->connectedStateLabel()->text(), "Ada");
  // With a known user the label sits at y 80, compared with y 45 once logged out.
  EXPECT_EQ(screen->connectedStateLabel()->frame(), (platform::Rect{0, 80, 320, 20}));
  EXPECT_EQ(screen->profilePicture()->profileID(), std::optional<std::string>(kGraphUserId));

  const auto events = usageEvents(PZSession::activeSession());
  // Exactly one usage event: implicit, with view_will_appear true.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].implicit);
  EXPECT_EQ(events[0].parameters, (platform::Dictionary{{"view_will_appear", true}}));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-user-settings.png").string())));
}

TEST_F(PZUserSettingsViewControllerTest, TheScreenIsDrawnOnTheNetworksBlueWithItsArtwork) {
  auto screen = loggedInWithUser();
  ASSERT_NE(screen->bundle(), nullptr);
  ASSERT_NE(screen->backgroundImageView()->image(), nullptr);
  EXPECT_EQ(screen->backgroundImageView()->image()->size(), (platform::Size{320, 480}));
  const auto& button = *screen->loginLogoutButton();
  // 320 wide minus a 151 wide button leaves 169, and half of that is 84.5, which is placed at x
  // 84.
  EXPECT_EQ(button.frame(), (platform::Rect{84, 285, 151, 43})) << "centred on a whole point";
  const auto rendered = driver->renderScreen();
  ASSERT_TRUE(rendered);
  // The probe is converted from canvas to window coordinates, then scaled by 2.0 into the rendered
  // pixels.
  const platform::Point probe = screen->canvasView()->convertPointTo(platform::Point{10, 400}, nullptr);
  const platform::Rgba shown = fvtest::pixelAt(*rendered, probe, 2.0);
  // Each colour channel may differ from the expected value by at most 3.
  EXPECT_LE(std::abs(shown.r - 59), 3);
  EXPECT_LE(std::abs(shown.g - 89), 3);
  EXPECT_LE(std::abs(shown.b - 152), 3);
}

TEST_F(PZUserSettingsViewControllerTest, LoggingOutHidesThePictureAndOffersToLogIn) {
  auto screen = loggedInWithUser();
  const auto session = PZSession::activeSession();
  // Cleared so only the logout's messages are compared.
  delegate->events.clear();
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->loginLogoutButton())));
  driver->settle();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will out", "did out"}));
  EXPECT_FALSE(session->isOpen());
  EXPECT_EQ(screen->me(), nullptr);
  EXPECT_TRUE(screen->profilePicture()->isHidden());
  EXPECT_EQ(screen->profilePicture()->profileID(), std::nullopt);
  EXPECT_EQ(screen->connectedStateLabel()->text(), "Not logged in");
  EXPECT_EQ(screen->connectedStateLabel()->frame(), (platform::Rect{0, 45, 320, 20})) << "centred in its container";
  // The logged-out label has no shadow colour.
  EXPECT_EQ(screen->connectedStateLabel()->shadowColor(), std::nullopt);
  EXPECT_EQ(screen->loginLogoutButton()->currentTitle(), "Log In...");
  const auto events = usageEvents(session);
  ASSERT_FALSE(events.empty());
  // The last usage event marks this tap as a logout.
  EXPECT_EQ(events.back().parameters, (platform::Dictionary{{"logging_in", false}}));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-user-settings-logged-out.png").string())));
}

// This application registers no reply scheme, so a login that needs its UI
// fails at once.
TEST_F(PZUserSettingsViewControllerTest, AFailedLoginReportsItsErrorAndEndsTheAttemptQuietly) {
  // No token is cached, so the silent open finds nothing and stays pending.
  auto screen = presented();
  ASSERT_EQ(PZSession::activeSessionIfOpen(), nullptr);
  EXPECT_EQ(screen->connectedStateLabel()->text(), "Not logged in");
  EXPECT_TRUE(screen->attemptingLogin()) << "the silent open found no token and is still waiting";
  // Set after presenting; the tap's new session must be initialized with exactly these
  // permissions, as checked below.
  screen->setReadPermissions(std::vector<std::string>{"email"});
  delegate->events.clear();
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->loginLogoutButton())));
  driver->settle();
  // The code is cast to long to produce the same digits as the error's code() in the delegate's
  // string.
  const std::string loginFailed = "error " + std::to_string(static_cast<long>(fv::PZErrorCode::LoginFailed));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will in", loginFailed}));
  EXPECT_FALSE(screen->attemptingLogin());
  const auto asking = PZSession::activeSession();
  EXPECT_EQ(asking->state(), fv::PZSessionState::ClosedLoginFailed);
  EXPECT_EQ(asking->initializedPermissions(), (std::vector<std::string>{"email"}));
  const auto events = usageEvents(asking);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().parameters, (platform::Dictionary{{"logging_in", true}}));

  // Once the attempt is over, a later open is no login of the screen's.
  screen->sessionStateChanged(asking, fv::PZSessionState::Open, std::nullopt);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will in", loginFailed}));
}

TEST_F(PZUserSettingsViewControllerTest, ALoginTheSessionRefusesEndsTheAttemptInsteadOfEscapingTheTap) {
  auto screen = presented();
  // Publish permissions without an audience.
  screen->setPublishPermissions(std::vector<std::string>{"publish_actions"});
  delegate->events.clear();
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->loginLogoutButton())));
  const std::string loginFailed = "error " + std::to_string(static_cast<long>(fv::PZErrorCode::LoginFailed));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will in", loginFailed}));
  EXPECT_FALSE(screen->attemptingLogin());

  // With an audience the publish and read permissions are asked at once.
  screen->setDefaultAudience(fv::PZSessionDefaultAudience::Friends);
  // A publish permission inside the read list is accepted once an audience is set; the session
  // keeps both names and the Friends audience.
  screen->setReadPermissions(std::vector<std::string>{"email", "publish_actions"});
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->loginLogoutButton())));
  const auto asking = PZSession::activeSession();
  EXPECT_EQ(asking->initializedPermissions(), (std::vector<std::string>{"email", "publish_actions"}));
  EXPECT_EQ(asking->defaultDefaultAudience(), fv::PZSessionDefaultAudience::Friends);
}

// Modal presentation gives a navigation bar whose top item has only a right button; a pushed
// screen gets no bar items and neither Cancel nor Done.
TEST_F(PZUserSettingsViewControllerTest, OnlyAModalPresentationShowsDone) {
  auto modal = presented();
  ASSERT_NE(modal->navigationBar(), nullptr);
  const auto item = modal->navigationBar()->topItem();
  EXPECT_EQ(item->leftBarButtonItem(), nullptr);
  EXPECT_NE(item->rightBarButtonItem(), nullptr);
  // The modal screen is dismissed first, so the navigation controller can be presented from the
  // same screen.
  app->screen->dismissViewController(false);
  driver->settle();

  auto pushed = PZUserSettingsViewController::create();
  auto navigation = platform::NavigationController::withRoot(std::make_shared<platform::ViewController>());
  app->screen->presentViewController(navigation, false);
  driver->settle();
  navigation->pushViewController(pushed, false);
  driver->settle();
  EXPECT_EQ(pushed->navigationItem().rightBarButtonItem(), nullptr);
  EXPECT_EQ(pushed->navigationItem().leftBarButtonItem(), nullptr);
  EXPECT_EQ(pushed->cancelButton(), nullptr);
  EXPECT_EQ(pushed->doneButton(), nullptr);
}

TEST_F(PZUserSettingsViewControllerTest, WithoutItsBundleTheScreenSaysSoOnceAndUsesItsOwnTexts) {
  // An empty directory as the main bundle's resources means the resource bundle cannot be found.
  const fvtest::TemporaryDirectory empty;
  platform::Bundle::main().setResourceDirectory(empty.path().string());
  // Capture starts before creation because the warning is logged then; the count must be exactly
  // 1.
  platform::LogCapture log;
  auto screen = presented();
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARNING: PZUserSettingsViewController could not find PZUserSettingsViewResources.bundle"),
            1);
  EXPECT_EQ(screen->bundle(), nullptr);
  EXPECT_EQ(screen->backgroundImageView()->image(), nullptr);
  EXPECT_EQ(screen->connectedStateLabel()->text(), "Not logged in");
  EXPECT_EQ(screen->loginLogoutButton()->currentTitle(), "Log In...");
}

TEST_F(PZUserSettingsViewControllerTest, TheBackgroundAndRotationsFollowTheDevice) {
  struct Case {
    InterfaceIdiom idiom;
    InterfaceOrientation orientation;
    const char* path;
  };
  // Phone upside-down uses the portrait picture; Pad has its own portrait and landscape files.
  const Case cases[] = {
      {InterfaceIdiom::Phone, InterfaceOrientation::Portrait, "images/loginBackgroundIPhonePortrait.jpg"},
      {InterfaceIdiom::Phone, InterfaceOrientation::PortraitUpsideDown, "images/loginBackgroundIPhonePortrait.jpg"},
      {InterfaceIdiom::Phone, InterfaceOrientation::LandscapeLeft, "images/loginBackgroundIPhoneLandscape.jpg"},
      {InterfaceIdiom::Pad, InterfaceOrientation::Portrait, "images/loginBackgroundIPadPortrait.jpg"},
      {InterfaceIdiom::Pad, InterfaceOrientation::LandscapeRight, "images/loginBackgroundIPadLandscape.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PZUserSettingsViewController::backgroundImagePath(c.idiom, c.orientation), c.path);
  }

  // Made without presenting; on Phone only portrait is supported and landscape is refused.
  auto screen = PZUserSettingsViewController::create();
  EXPECT_EQ(screen->supportedInterfaceOrientations(), platform::kOrientationMaskPortrait);
  EXPECT_FALSE(screen->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));
  // The idiom is read at call time, so the same screen now allows every orientation; TearDown
  // restores Phone.
  platform::Device::current().setUserInterfaceIdiom(InterfaceIdiom::Pad);
  EXPECT_EQ(screen->supportedInterfaceOrientations(), platform::kOrientationMaskAll);
  EXPECT_TRUE(screen->shouldAutorotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));

  // Turning loads the picture for where the screen is turning to.
  screen->view();
  screen->willRotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft, platform::Duration(0.3));
  ASSERT_NE(screen->backgroundImageView()->image(), nullptr);
  // 1024 by 768 is the Pad landscape picture, so the target orientation was used, not the current
  // portrait one.
  EXPECT_EQ(screen->backgroundImageView()->image()->size(), (platform::Size{1024, 768}));
}

}  // namespace
