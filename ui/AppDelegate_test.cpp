/*
 * Drives AppDelegate through a test driver that launches it, moves it between foreground and
 * background, opens URLs and documents, taps alert buttons and advances a test clock. Each test
 * uses the fixture's RecordingAppDelegate, which records push payloads, launch steps and nearby
 * publish/close calls with their times. Shared state (the application object, the social seams,
 * analytics and the key server) is reset when each fixture is made and again when it is torn down,
 * so tests may run in any order. Timings follow the constants declared in AppDelegate: a 3 s
 * nearby delay, a check every 2 s, and a cancel once less than 5 s is left.
 */
#include "ui/AppDelegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefMakeDiscoverable.h"
#include "data/prefs/PrefManager.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"
#include "testing/LoopbackServer.h"
#include "testing/PathMatch.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/launch/ClientVersionChecker.h"
#include "transfer/push/PushKeyUserInfo.h"
#include "ui/ApplicationResources.h"
#include "ui/ModeSelector.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

using platform::Duration;

// A social session that records the URLs it is asked to handle.
class RecordingSocialSession : public SocialSession {
 public:
  // Stands in for the social client; every URL it takes and every close() is recorded as "<name>
  // <text>", so the tests can tell which of two sessions took a URL.
  explicit RecordingSocialSession(std::string name) : name(std::move(name)) {}
  std::string appID() const override { return "12345"; }
  bool handleOpenURL(const platform::Url& url, const std::string&) override {
    handled.push_back(name + " " + url.absoluteString());
    return true;
  }
  void close() override { handled.push_back(name + " closed"); }
  std::string name;
  std::vector<std::string> handled;
};

// Fixture that gives each test a fresh application and delegate; ScreenTestGround supplies the
// driver, clock, sandbox, key server, strings and the later-screen recorder used below.
class AppDelegateTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // The shared application is reset before anything is launched, so no token, notification or
  // background task from an earlier test is seen.
  AppDelegateTest() { platform::Application::sharedApplication().reset(); }
  // Teardown order matters: unfinished transfer tasks are cancelled first, and the app is brought
  // back to the foreground so that a live background task and its watcher end before the driver is
  // dropped.
  ~AppDelegateTest() override {
    // Fails the test whenever any string looked up during it had no localization.
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    if (auto session = app->transferManager()) {
      if (auto task = session->upload2DeviceTask(); task && !task->isFinished()) task->cancel();
      if (auto task = session->downloadTask(); task && !task->isFinished()) task->cancel();
    }
    // Returning to the foreground ends the background task, and so stops the watcher thread before
    // the singletons below are reset.
    if (app->bgTask() != platform::kBackgroundTaskInvalid) driver->moveToForeground();
    keyServer.stop();
    driver.reset();
    LMA::sharedInstance().reset();
    SocialSeams::shared().clear();
    platform::Application::sharedApplication().reset();
  }

  // Launches through the driver and settles it, so that the window, root screen and anything
  // posted to the main loop are in place before the test looks.
  void launch(const platform::LaunchOptions& options = {}) {
    ASSERT_TRUE(driver->launch(app, options));
    driver->settle();
  }
  std::shared_ptr<TransferManager> session() const { return app->transferManager(); }
  std::shared_ptr<platform::ViewController> top() const { return app->naviController()->topViewController(); }
  // Keeps only the call names ("publish" or "close") and drops the times at which they were
  // recorded.
  std::vector<std::string> nearbyCalls() const {
    std::vector<std::string> calls;
    for (const auto& [call, at] : app->nearby) calls.push_back(call);
    return calls;
  }
  // A session that runs until the test ends it.
  void startTransfer(TransferMode mode) {
    // Receive starts a download with the key "482913"; SendToDevices starts an upload with empty
    // lists. The asserts below make sure the session took that type and is still running.
    switch (mode) {
      case TransferMode::Receive: session()->runDownload("482913", true); break;
      case TransferMode::SendToDevices: session()->runUpload2DeviceWithImages({}, {}, {}, {}); break;
      default: break;
    }
    ASSERT_EQ(session()->type(), mode);
    ASSERT_FALSE(session()->isFinished());
  }
  // Bodies of the local notifications presented so far, oldest first, so a test can compare counts
  // from before and after a step.
  std::vector<std::string> notificationTexts() const {
    std::vector<std::string> texts;
    for (const auto& n : platform::Application::sharedApplication().presentedLocalNotifications())
      texts.push_back(n.alertBody);
    return texts;
  }

  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

// --- Launch

TEST_F(AppDelegateTest, LaunchBuildsTheRootScreenAndHandsAPushPayloadOnBeforeTheWindowExists) {
  // A push payload in the launch options should reach the delegate during launch, before the
  // window exists, and arrive unchanged.
  platform::LaunchOptions options;
  options.remoteNotification = platform::Dictionary{{"akey", "482913"}};
  launch(options);
  EXPECT_EQ(app->steps, std::vector<std::string>{"push before window"});
  ASSERT_EQ(app->payloads.size(), 1u);
  EXPECT_EQ(app->payloads[0], *options.remoteNotification);

  EXPECT_EQ(driver->keyWindow(), app->window());
  EXPECT_EQ(app->window()->rootViewController(), app->naviController());
  ASSERT_EQ(app->naviController()->viewControllers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<ModeSelector>(top()));
  // The session's delegate is the root mode selector, so transfer events started from the root are
  // heard by it.
  EXPECT_EQ(std::dynamic_pointer_cast<platform::ViewController>(session()->delegate()), top())
      << "the root screen hears the session";
  EXPECT_TRUE(std::filesystem::is_directory(PrefManager::getDownloadPath()));
  EXPECT_TRUE(std::filesystem::is_directory(InternalStorageUtils::getThumbCacheDirectory()));
  // Matches kRemoteNotificationTypes in the header.
  EXPECT_EQ(platform::Application::sharedApplication().enabledRemoteNotificationTypes(), 7u);
  ASSERT_TRUE(app->pzSession());
  // With the seams cleared, the session made at launch reports an empty app id.
  EXPECT_EQ(app->pzSession()->appID(), "") << "signed out until the social client comes";

  bool reported = false;
  for (const auto& call : StatusEvent::sharedInstance().recordedCalls())
    reported = reported || call.method == "applicationDidFinishLaunchingWithOptions";
  EXPECT_TRUE(reported);
}

TEST_F(AppDelegateTest, TheSocialSessionIsMadeWithItsPermissionsAndTheProfileViewLoaded) {
  std::vector<std::string> asked;
  bool loaded = false;
  // Records the permissions launch asks for and hands back a recording session in place of the
  // social client's own.
  SocialSeams::shared().createSession = [&](const std::vector<std::string>& permissions) {
    asked = permissions;
    return std::make_shared<RecordingSocialSession>("launch");
  };
  // Sets loaded only when the window is not yet key, which proves the profile view is loaded
  // before the window is shown.
  SocialSeams::shared().loadProfilePictureView = [&] { loaded = !app->window()->isKeyWindow(); };
  launch();
  EXPECT_EQ(asked, (std::vector<std::string>{"status_update", "read_friendlists"}));
  EXPECT_TRUE(loaded) << "before the window is shown";
}

// --- Push registration

TEST_F(AppDelegateTest, RegistrationStoresTheTokensHexAndPublishesNearbyThreeSecondsLater) {
  // Each case gets a fresh sandbox, key server address, discoverable setting and delegate, then
  // launches; the push id stored is the token's hex, and none for an empty token or a failed
  // registration.
  struct Case {
    const char* name;
    std::optional<platform::Bytes> token;
    bool discoverable;
    OptionalText pushId;
  };
  platform::Bytes full(32);
  // Bytes i*7+1 for i 0..31 differ from each other and stay below 256, so a wrong byte order shows
  // in the hex.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string fullHex = platform::hexEncode(full);
  const Case cases[] = {
      {"32 bytes", full, true, fullHex},
      {"short token", platform::Bytes{0xab, 0x01, 0xff}, true, OptionalText("ab01ff")},
      {"empty token", platform::Bytes{}, true, std::nullopt},
      {"failure", std::nullopt, true, std::nullopt},
      {"not discoverable", full, false, fullHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScopedTemporarySandbox device;
    PrefManager::setApiServer(keyServer.url("/api/v1/"));
    PrefMakeDiscoverable::sharedInstance()->setEnable(c.discoverable);
    auto delegate = std::make_shared<fvtest::RecordingAppDelegate>();
    app = delegate;
    platform::Application::sharedApplication().reset();
    platform::Application::sharedApplication().setRemoteNotificationDeviceToken(c.token);
    // The version check has not run before launch, so the later expectation proves launch started
    // it.
    ASSERT_FALSE(ClientVersionChecker::sharedInstance()->updateDeviceTaskManager());
    auto registeredAt = clock->monotonicNow();
    launch();
    EXPECT_EQ(PrefDeviceInfo::sharedInstance()->getPushId(), c.pushId);
    EXPECT_TRUE(ClientVersionChecker::sharedInstance()->updateDeviceTaskManager()) << "the version check runs";
    // Worked timing: 2.95 s after launch nothing is published; after another 0.1 s (3.05 s in all)
    // one publish is seen, stamped 3.0 s after launch within 0.051 s.
    ASSERT_TRUE(driver->advance(Duration(2.95)).ok());
    EXPECT_TRUE(app->nearby.empty());
    ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
    // A device that is not discoverable still stores its push id but never publishes.
    if (c.discoverable) {
      ASSERT_EQ(nearbyCalls(), std::vector<std::string>{"publish"});
      EXPECT_NEAR((app->nearby[0].second - registeredAt).count(), 3.0, 0.051);
    } else {
      EXPECT_TRUE(app->nearby.empty());
    }
  }
}

// --- URL routing

TEST_F(AppDelegateTest, UrlsAreRoutedToTheSocialSessionsTheTopScreenOrRefused) {
  auto launchSession = std::make_shared<RecordingSocialSession>("launch");
  auto activeSession = std::make_shared<RecordingSocialSession>("active");
  SocialSeams::shared().createSession = [&](const auto&) { return launchSession; };
  SocialSeams::shared().activeSession = [&] { return activeSession; };
  launch();

  // A sign-in URL goes to the active session and any other URL with this app's scheme goes to the
  // session made at launch; both count as handled.
  EXPECT_TRUE(driver->openURL("pz12345://authorize#token=x"));
  EXPECT_TRUE(driver->openURL("pz12345://other/path"));
  EXPECT_EQ(activeSession->handled, std::vector<std::string>{"active pz12345://authorize#token=x"});
  EXPECT_EQ(launchSession->handled, std::vector<std::string>{"launch pz12345://other/path"});

  // Web links and another app id's scheme are refused and reach neither session.
  EXPECT_FALSE(driver->openURL("https://example.com/k/1"));
  EXPECT_FALSE(driver->openURL("pz999://authorize")) << "another application's sign-in";

  // The key link is accepted at once, but the receive starts only between 0.45 s and 0.55 s later;
  // it is keyed by the whole URL, is not marked as started by key, and pushes a progress screen on
  // top.
  EXPECT_TRUE(driver->openURL("ferrovane://k/482913"));
  ASSERT_TRUE(driver->advance(Duration(0.45)).ok());
  EXPECT_EQ(session()->type(), TransferMode::None);
  ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
  EXPECT_EQ(session()->key(), OptionalText("ferrovane://k/482913"));
  EXPECT_FALSE(session()->isStartReceiveByKey());
  EXPECT_EQ(later.made(), std::vector<std::string>{"progress"});
  EXPECT_EQ(top(), later.screens.back());
}

TEST_F(AppDelegateTest, ADocumentOpensTheSendScreenAndIsRefusedWhileTheSendScreenIsOnTop) {
  launch();
  // The source file lies outside the documents directory; once opened it is found moved to the
  // temporary Inbox, and the send screen is made for that path about 0.55 s later.
  const std::string source = sandbox.shared()->documentsDirectory() + "/../outside.txt";
  std::ofstream(source) << "doc";
  auto opened = driver->openDocument(source);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(*opened);
  ASSERT_TRUE(driver->advance(Duration(0.55)).ok());
  const std::string moved = sandbox.shared()->temporaryDirectory() + "/Inbox/outside.txt";
  EXPECT_EQ(later.made(), std::vector<std::string>{"send " + moved});

  // The send screen takes no content: a stand-in that refuses it.
  class Busy : public BaseController {
   public:
    bool isEnableReceiveContent() const override { return false; }
  };
  // With a screen on top that refuses content, a document is still accepted but answered with the
  // running-transfer alert, and nothing is made.
  app->naviController()->pushViewController(std::make_shared<Busy>(), false);
  driver->settle();
  auto second = driver->openDocument(source);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second);
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->tag(), BaseController::kAlertRunningTag);
  EXPECT_TRUE(std::filesystem::exists(sandbox.shared()->documentsDirectory() + "/Inbox/outside.txt"))
      << "the file stays in the inbox";
}

// --- Notifications

// A key offered by a local notification, as a device's push leaves it.
platform::LocalNotification keyOffer() {
  // User info with every field as text, which is what makes a notification a key offer here (see
  // the non-text file count below).
  platform::LocalNotification offer;
  offer.userInfo = platform::Dictionary{{PushKeyUserInfo::kKey, "482913"},
                                        {PushKeyUserInfo::kFrom, "Ann"},
                                        {PushKeyUserInfo::kFileCount, "2"},
                                        {PushKeyUserInfo::kFileSize, "1 MB"}};
  return offer;
}

TEST_F(AppDelegateTest, ALocalNotificationsKeyStartsAReceiveWithExactlyThatKeyWhenTheUserAccepts) {
  launch();
  // Offers are asked about in the window; Receive starts a receive with the offer's own key within
  // 0.55 s.
  app->didReceiveLocalNotification(platform::Application::sharedApplication(), keyOffer());
  driver->settle();
  ASSERT_TRUE(alertOnTop());
  ASSERT_TRUE(driver->tapPanelButton(strings.text("btn_receive")).ok());
  ASSERT_TRUE(driver->advance(Duration(0.55)).ok());
  EXPECT_EQ(session()->key(), OptionalText("482913"));
  EXPECT_EQ(session()->type(), TransferMode::Receive);
}

TEST_F(AppDelegateTest, ALocalNotificationWithoutAKeyOrIgnoredDoesNothing) {
  launch();
  platform::LocalNotification plain;
  // A notification without a key raises no alert at all.
  plain.userInfo = platform::Dictionary{{"other", "x"}};
  app->didReceiveLocalNotification(platform::Application::sharedApplication(), plain);
  driver->settle();
  EXPECT_FALSE(alertOnTop());

  app->didReceiveLocalNotification(platform::Application::sharedApplication(), keyOffer());
  driver->settle();
  // Ignore on the question leaves the session idle and makes no screen, even a full second later.
  ASSERT_TRUE(driver->tapPanelButton(strings.text("btn_ignore")).ok());
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  EXPECT_EQ(session()->type(), TransferMode::None);
  EXPECT_TRUE(later.made().empty());
}

// Receive chosen on the notification itself (a desktop's, while the window
// was behind): the window's question about the key goes, whether shown yet
// or still to come, and so does a second question about the same key; the
// receive starts once.
struct OfferActionCase {
  // offers: how many notifications of the same key arrive; askedFirst: whether the question is
  // allowed to appear before Receive is chosen on the notification.
  const char* what;
  int offers;
  bool askedFirst;
};

class AppDelegateOfferActionTest : public AppDelegateTest, public ::testing::WithParamInterface<OfferActionCase> {};

TEST_P(AppDelegateOfferActionTest, ReceiveOnTheNotificationTakesTheQuestionsAboutItsKeyAwayAndReceivesIt) {
  launch();
  auto& application = platform::Application::sharedApplication();
  // When askedFirst is false the loop is not settled, so the question is still to come when the
  // action arrives; it must then never appear.
  for (int i = 0; i < GetParam().offers; ++i) app->didReceiveLocalNotification(application, keyOffer());
  if (GetParam().askedFirst) {
    driver->settle();
    ASSERT_TRUE(alertOnTop());
  }
  app->handleActionForLocalNotification(application, keyOffer());
  ASSERT_TRUE(driver->advance(Duration(0.55)).ok());
  // After the action, no question about the key is left, whether one offer or two were made, and
  // one receive runs with its key.
  EXPECT_FALSE(alertOnTop()) << "asked again in the window";
  EXPECT_EQ(session()->key(), OptionalText("482913"));
  EXPECT_EQ(session()->type(), TransferMode::Receive);
}

INSTANTIATE_TEST_SUITE_P(Offers, AppDelegateOfferActionTest,
                         ::testing::Values(OfferActionCase{"QuestionUp", 1, true},
                                           OfferActionCase{"QuestionStillToCome", 1, false},
                                           OfferActionCase{"OfferedTwice", 2, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Answered in the window already: Receive on the notification neither
// starts the receive again nor, with a receive running, says one is running.
class AppDelegateAnsweredOfferTest : public AppDelegateTest, public ::testing::WithParamInterface<const char*> {};

// The offer is answered in the window first (Ignore or Receive); Receive chosen on the
// notification afterwards must leave the screens, the made list and the running download exactly
// as they were.
TEST_P(AppDelegateAnsweredOfferTest, ReceiveOnTheNotificationOfAnOfferAnsweredInTheWindowChangesNothing) {
  launch();
  auto& application = platform::Application::sharedApplication();
  app->didReceiveLocalNotification(application, keyOffer());
  driver->settle();
  ASSERT_TRUE(driver->tapPanelButton(strings.text(GetParam())).ok());
  ASSERT_TRUE(driver->advance(Duration(0.55)).ok());
  const auto made = later.made();
  const auto top = this->top();
  const auto running = session()->downloadTask();

  app->handleActionForLocalNotification(application, keyOffer());
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  EXPECT_FALSE(alertOnTop());
  EXPECT_EQ(later.made(), made);
  EXPECT_EQ(this->top(), top);
  EXPECT_EQ(session()->downloadTask(), running) << "the receive was not started again";
}

// Names the cases from the button key minus its first four characters: "btn_ignore" becomes
// "ignore", "btn_receive" becomes "receive".
INSTANTIATE_TEST_SUITE_P(Answers, AppDelegateAnsweredOfferTest, ::testing::Values("btn_ignore", "btn_receive"),
                         [](const auto& info) { return std::string(info.param).substr(4); });

// Not asked in the window (the notification came while it was not
// active): Receive on it receives; a notification that is no offer is left
// alone.
TEST_F(AppDelegateTest, ReceiveOnTheNotificationOfAnOfferNeverAskedReceivesOnlyAnOffer) {
  launch();
  auto& application = platform::Application::sharedApplication();
  auto notOffer = keyOffer();
  // A number where text is expected turns the notification into no offer, so its action starts
  // nothing.
  notOffer.userInfo.set(PushKeyUserInfo::kFileCount, 2);  // not a text
  app->handleActionForLocalNotification(application, notOffer);
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  EXPECT_EQ(session()->type(), TransferMode::None);
  EXPECT_TRUE(later.made().empty());

  // An offer never asked about in the window is received directly from the notification, and no
  // question is raised.
  app->handleActionForLocalNotification(application, keyOffer());
  ASSERT_TRUE(driver->advance(Duration(0.55)).ok());
  EXPECT_FALSE(alertOnTop());
  EXPECT_EQ(session()->key(), OptionalText("482913"));
  EXPECT_EQ(session()->type(), TransferMode::Receive);
}

// --- Background

TEST_F(AppDelegateTest, EnteringTheBackgroundNotifiesByTypeClosesNearbyAndBeginsATask) {
  // A background notification is shown only for a running transfer, with its text chosen by
  // transfer type; nearby is closed and one background task begins in every case.
  struct Case {
    const char* name;
    TransferMode mode;  // None: no transfer started
    bool finished;
    const char* textKey;  // nullptr: no notification
  } cases[] = {
      {"no transfer", TransferMode::None, false, nullptr},
      {"finished receive", TransferMode::Receive, true, nullptr},
      {"running receive", TransferMode::Receive, false, "ntf_go_background_message_receive"},
      {"running send", TransferMode::SendToDevices, false, "ntf_go_background_message_send"},
  };
  // One launch serves every case; the session is reset and any transfer started for a case is
  // cancelled before the next.
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session()->reset();
    if (c.mode != TransferMode::None) startTransfer(c.mode);
    if (c.finished) {
      // A cancelled download counts as finished, so no notification is expected for it.
      session()->cancelDownload();
      fvtest::pumpUntil([&] { return session()->isFinished(); });
    }
    const auto before = notificationTexts().size();
    app->nearby.clear();
    driver->moveToBackground();
    const auto texts = notificationTexts();
    if (c.textKey) {
      ASSERT_EQ(texts.size(), before + 1);
      EXPECT_EQ(texts.back(), strings.text(c.textKey));
    } else {
      EXPECT_EQ(texts.size(), before);
    }
    EXPECT_EQ(nearbyCalls(), std::vector<std::string>{"close"});
    EXPECT_NE(app->bgTask(), platform::kBackgroundTaskInvalid);
    EXPECT_EQ(platform::Application::sharedApplication().backgroundTaskCount(), 1u);

    // Back in the foreground: the task ends, nearby is announced 3 s later.
    driver->moveToForeground();
    // Back in the foreground the task ends and the application holds none.
    EXPECT_EQ(app->bgTask(), platform::kBackgroundTaskInvalid);
    EXPECT_EQ(platform::Application::sharedApplication().backgroundTaskCount(), 0u);
    if (c.mode != TransferMode::None && !session()->isFinished()) {
      session()->cancelDownload();
      session()->cancelUpload2Device();
      fvtest::pumpUntil([&] { return session()->isFinished(); });
    }
  }
}

// The first 4 s let the launch's own publish happen, so that only the publish after the return is
// counted: none at 2.95 s, one by 3.05 s.
TEST_F(AppDelegateTest, ForegroundPublishesNearbyAfterThreeSecondsWhenDiscoverable) {
  PrefMakeDiscoverable::sharedInstance()->setEnable(true);
  launch();
  ASSERT_TRUE(driver->advance(Duration(4)).ok());
  driver->moveToBackground();
  app->nearby.clear();
  driver->moveToForeground();
  ASSERT_TRUE(driver->advance(Duration(2.95)).ok());
  EXPECT_TRUE(app->nearby.empty());
  ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
  EXPECT_EQ(nearbyCalls(), std::vector<std::string>{"publish"});
}

// In both cases discoverable is turned off 1 s into the 3 s wait; 2.5 s more (3.5 s in all) passes
// the moment of publishing, and nothing may be published.
TEST_F(AppDelegateTest, DiscoverableSwitchedOffWithinTheThreeSecondsStopsThePendingPublish) {
  struct Case {
    const char* name;
    bool fromForeground;
  } cases[] = {{"after registration", false}, {"back in the foreground", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefMakeDiscoverable::sharedInstance()->setEnable(true);
    app = std::make_shared<fvtest::RecordingAppDelegate>();
    platform::Application::sharedApplication().reset();
    launch();
    if (c.fromForeground) {
      ASSERT_TRUE(driver->advance(Duration(4)).ok());
      driver->moveToBackground();
      driver->moveToForeground();
    }
    app->nearby.clear();
    ASSERT_TRUE(driver->advance(Duration(1)).ok());
    PrefMakeDiscoverable::sharedInstance()->setEnable(false);
    ASSERT_TRUE(driver->advance(Duration(2.5)).ok());
    EXPECT_TRUE(app->nearby.empty()) << nearbyCalls().front();
  }
  // Leaves discoverable on again for the tests that follow.
  PrefMakeDiscoverable::sharedInstance()->setEnable(true);
}

TEST_F(AppDelegateTest, TheWatcherCancelsTheTransfersOwnTaskAtItsNextCheckOnceLessThanFiveSecondsAreLeft) {
  // A registered device: the transfer's first request is its login, which
  // is asked again when its reply does not come in time and so keeps the
  // transfer running (a registration is not: it may have been made).
  PrefDeviceInfo::sharedInstance()->setDeviceId("dev-1", "pw");
  // Run once per transfer type; the full allowance is set first so the watcher's first check lets
  // the transfer run.
  launch();
  for (const TransferMode mode : {TransferMode::Receive, TransferMode::SendToDevices}) {
    SCOPED_TRACE(code(mode));
    session()->reset();
    platform::Application::sharedApplication().setBackgroundTimeRemaining(platform::kBackgroundTimeAllowance);
    startTransfer(mode);
    // Keeps the engine's own task, so its cancellation can be checked apart from the session's
    // record.
    const std::shared_ptr<TransferTask> task = mode == TransferMode::Receive
                                                   ? std::shared_ptr<TransferTask>(session()->downloadTask())
                                                   : session()->upload2DeviceTask();
    ASSERT_TRUE(task);
    const int checks = AppDelegate::backgroundWatcherChecks();
    driver->moveToBackground();
    // The first check sees the whole allowance and lets the transfer run.
    ASSERT_TRUE(fvtest::pumpUntil([&] { return AppDelegate::backgroundWatcherChecks() > checks; }));
    // 4 s left is below the 5 s cancel threshold, so the next check must cancel.
    platform::Application::sharedApplication().setBackgroundTimeRemaining(Duration(4));
    // The watcher wakes in real time and hands the cancel over, so time goes
    // on in small steps until the transfer ends: never before the next
    // check, which comes no earlier than 2 s after the first.
    const platform::MonoTime start = clock->monotonicNow();
    const auto secondCheck = [&] { return AppDelegate::backgroundWatcherChecks() > checks + 1; };
    // At most 100 steps of 0.1 s (10 s of test time), waiting up to 20 ms of real time after each
    // step for the watcher to catch up; the transfer must not end before the second check.
    for (int step = 0; step < 100 && !secondCheck(); ++step) {
      ASSERT_FALSE(session()->isFinished()) << "not before the next check";
      ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
      // A woken watcher checks at once; a late one is caught at a later step.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (!secondCheck() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    ASSERT_TRUE(secondCheck());
    // The second check comes at least about 2 s after the first, as kWatchInterval sets.
    EXPECT_GE((clock->monotonicNow() - start).count(), 1.99);
    ASSERT_TRUE(fvtest::pumpUntil([&] { return session()->isFinished(); }));
    // Exactly two checks: the cancel was made at the second, not later; it ends as cancelled, not
    // failed.
    EXPECT_EQ(AppDelegate::backgroundWatcherChecks(), checks + 2) << "cancelled at the next check";
    EXPECT_TRUE(session()->isCanceled());
    EXPECT_FALSE(session()->isFailed());
    // The engine's own task ended cancelled, not only the session's record.
    ASSERT_TRUE(fvtest::pumpUntil([&] { return task->isFinished(); }));
    EXPECT_TRUE(task->isCancelled());
    driver->moveToForeground();
  }
}

TEST_F(AppDelegateTest, AWatcherOfAnEarlierStayEndsWithItsTask) {
  launch();
  startTransfer(TransferMode::Receive);
  // Counts watchers from a baseline, since earlier tests may leave threads that have not returned
  // yet.
  const int before = AppDelegate::runningBackgroundWatchers();
  driver->moveToBackground();
  EXPECT_EQ(AppDelegate::runningBackgroundWatchers(), before + 1);
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  driver->moveToForeground();
  // The foreground ends the watcher without waiting for its next 2 s check; a new stay within that
  // time runs one watcher, and the transfer keeps running.
  ASSERT_TRUE(fvtest::pumpUntil([&] { return AppDelegate::runningBackgroundWatchers() == before; }))
      << "the watcher ends with its task, without waiting for its next check";
  // Back in the background within 2 s: only the new stay's watcher runs.
  driver->moveToBackground();
  ASSERT_TRUE(driver->advance(Duration(0.5)).ok());
  EXPECT_EQ(AppDelegate::runningBackgroundWatchers(), before + 1);
  EXPECT_FALSE(session()->isFinished());
}

TEST_F(AppDelegateTest, TheWatcherChecksWhileEveryWorkerOfTheSharedPoolIsBusy) {
  launch();
  startTransfer(TransferMode::Receive);
  // Long background work holds every worker of the shared pool (and more
  // waits behind it) until the end of the test.
  struct Blocked {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int done = 0;
  };
  // 32 blocking tasks hold the global queue's workers; release() frees them and waits up to 30 s
  // for all of them to finish.
  constexpr int kTasks = 32;
  auto blocked = std::make_shared<Blocked>();
  for (int i = 0; i < kTasks; ++i)
    platform::DispatchQueue::global()->async([blocked] {
      std::unique_lock lock(blocked->mutex);
      ++blocked->running;
      blocked->changed.notify_all();
      blocked->changed.wait(lock, [&] { return blocked->released; });
      ++blocked->done;
      blocked->changed.notify_all();
    });
  const auto release = [blocked] {
    std::unique_lock lock(blocked->mutex);
    blocked->released = true;
    blocked->changed.notify_all();
    return blocked->changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocked->done == kTasks; });
  };
  bool busy = false;
  {
    std::unique_lock lock(blocked->mutex);
    // Waits until at least four tasks run, so the pool is known to be busy before the background
    // begins.
    busy = blocked->changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocked->running >= 4; });
  }
  // The tasks must be released before the failure, or they would stay blocked after the test.
  if (!busy) {
    release();
    FAIL() << "the pool took up none of the work";
  }
  const int checks = AppDelegate::backgroundWatcherChecks();
  driver->moveToBackground();
  // The watcher must make a check within 10 s while the pool is held, so it cannot depend on a
  // pool worker.
  const bool checked = fvtest::pumpUntil([&] { return AppDelegate::backgroundWatcherChecks() > checks; },
                                         std::chrono::seconds(10));
  driver->moveToForeground();
  // Released before the result is judged, whichever way it went.
  EXPECT_TRUE(release());
  EXPECT_TRUE(checked) << "the watcher waited for a worker of the pool";
}

TEST_F(AppDelegateTest, ExpiryAndTerminationForceFailARunningTransfer) {
  launch();
  startTransfer(TransferMode::Receive);
  driver->moveToBackground();
  // Expiry of the background task fails a running receive and leaves no task behind.
  platform::Application::sharedApplication().expireBackgroundTasks();
  fvtest::pumpUntil([&] { return session()->isFinished(); });
  EXPECT_TRUE(session()->isFailed());
  EXPECT_EQ(app->bgTask(), platform::kBackgroundTaskInvalid);
  driver->moveToForeground();

  session()->reset();
  startTransfer(TransferMode::SendToDevices);
  // The screen on top hears of the end of a transfer, and so of no failure
  // when the program ends.
  auto screen = std::make_shared<fvtest::SessionDelegate>();
  session()->setDelegate(screen);
  driver->terminate();
  fvtest::pumpUntil([&] { return session()->isFinished(); });
  EXPECT_TRUE(session()->isFailed());
  EXPECT_TRUE(screen->ends().empty()) << "a failure was told to the screen";
}

// --- Usage

TEST_F(AppDelegateTest, OnTheShippedConfigurationUsageHitsReachTheCollectionEndpoint) {
  // Uses the shipped resources and configuration, so the tracking id compared below is the one in
  // the shipped info file.
  fvtest::ScopedAnalytics analytics{clock};
  ASSERT_TRUE(loadApplicationResources(FERRO_UI_RESOURCES_DIR).ok());
  ASSERT_TRUE(applyDeploymentConfiguration(std::nullopt).ok());
  const auto shipped =
      platform::Bundle::readInfoFile(std::string(FERRO_UI_RESOURCES_DIR) + "/" + platform::kBundleInfoFile);
  ASSERT_TRUE(shipped.ok());
  const platform::Value trackingId = shipped->get(StatusEvent::kTrackingIdInfoKey);
  launch();

  // Every hit collected after launch must carry that tracking id, and the first hit must be an app
  // view.
  analytics.dispatch();
  const auto hits = analytics.collectedHits();
  ASSERT_FALSE(hits.empty()) << "the launched application sent no usage hit";
  for (const auto& hit : hits) EXPECT_EQ(platform::Value(fvtest::hitPair(hit, "tid")), trackingId);
  EXPECT_EQ(fvtest::hitPair(hits.front(), "t"), "appview");
}

}  // namespace
}  // namespace fv
