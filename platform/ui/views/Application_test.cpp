/*
 * These tests drive the shared Application singleton through launch, state changes, URL and
 * document handoff, local and remote notifications, background time and tasks, and the status bar.
 * They check what reaches a RecordingDelegate and what is posted to the default
 * NotificationCenter. Each test runs on a ManualClock and in a temporary sandbox, and the fixture
 * resets the singleton on both sides of the test. Work the application posts to the main RunLoop
 * runs only when pump() drains it. advance() moves the clock first and then pumps, so anything
 * that comes due at the new time runs.
 */
#include "platform/ui/views/Application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/TemporaryDirectory.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Records every delegate message as one line.
class RecordingDelegate : public ApplicationDelegate {
 public:
  // Every call is stored in call order, and tests compare the whole vector. Tests clear it when
  // they want only the calls that come after a given point.
  std::vector<std::string> log;
  // Returned from didFinishLaunchingWithOptions. Setting it to false makes the application skip
  // the launch URL but still become active.
  bool launchAnswer = true;
  // Returned from openURL. openURLFromOutside passes this value back to its own caller.
  bool openAnswer = true;
  LaunchOptions launchOptions;
  std::vector<Url> urls;
  // What the application said, while each URL was opened, of the file it
  // names as one of a folder's being handed in.
  std::vector<std::optional<std::string>> handedNames;
  std::vector<LocalNotification> localNotifications;
  std::vector<Dictionary> remoteNotifications;
  // Each of these stays empty until its callback fires, so a test can tell which of the two
  // answers came.
  std::optional<Bytes> token;
  std::optional<Error> registrationError;

  bool didFinishLaunchingWithOptions(Application&, const LaunchOptions& options) override {
    log.push_back("didFinishLaunching");
    launchOptions = options;
    return launchAnswer;
  }
  void applicationWillResignActive(Application&) override { log.push_back("willResignActive"); }
  void applicationDidEnterBackground(Application&) override { log.push_back("didEnterBackground"); }
  void applicationWillEnterForeground(Application&) override { log.push_back("willEnterForeground"); }
  void applicationDidBecomeActive(Application&) override { log.push_back("didBecomeActive"); }
  void applicationWillTerminate(Application&) override { log.push_back("willTerminate"); }
  bool openURL(Application& app, const Url& url, const std::string& source, const Value&) override {
    log.push_back("openURL " + url.absoluteString() + (source.empty() ? "" : " from " + source));
    urls.push_back(url);
    // This must be asked inside the open call, because handedDocumentName answers only while a
    // folder's file is being handed in. Asked at any other time, it is std::nullopt.
    handedNames.push_back(app.handedDocumentName(url.filePath()));
    return openAnswer;
  }
  void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Bytes& t) override { token = t; }
  void didFailToRegisterForRemoteNotificationsWithError(Application&, const Error& e) override {
    registrationError = e;
  }
  void didReceiveRemoteNotification(Application&, const Dictionary& payload) override {
    log.push_back("didReceiveRemoteNotification");
    remoteNotifications.push_back(payload);
  }
  void didReceiveLocalNotification(Application&, const LocalNotification& n) override {
    log.push_back("didReceiveLocalNotification " + n.alertBody);
    localNotifications.push_back(n);
  }
  void handleActionForLocalNotification(Application&, const LocalNotification& n) override {
    log.push_back("handleActionForLocalNotification " + n.alertBody);
    actedOn.push_back(n);
    // The thread id is recorded so that a test can check that the action ran on the thread that
    // asked for it.
    actionThreads.push_back(std::this_thread::get_id());
  }
  std::vector<LocalNotification> actedOn;
  std::vector<std::thread::id> actionThreads;
};

class ApplicationTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared. The clock must exist before
  // ScopedClock installs it, and it must outlive ScopedClock's undo.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  Application& app = Application::sharedApplication();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

  // The singleton outlives each test. Resetting it before and after keeps one test's delegate,
  // handlers and notifications out of the next test.
  ApplicationTest() { app.reset(); }
  ~ApplicationTest() override { app.reset(); }

  void pump() {
    // runOnce(0s) runs at most one ready item and does not wait. Looping until it stops returning
    // Handled also runs items that the earlier items posted, such as a scheme handler's reply.
    while (RunLoop::main()->runOnce(0s) == RunLoop::RunResult::Handled) {
    }
  }
  void advance(Duration d) {
    clock->advance(d);
    pump();
  }
  static LocalNotification note(std::string body) {
    LocalNotification n;
    n.alertBody = std::move(body);
    return n;
  }
};

TEST_F(ApplicationTest, LifeCycleReachesTheDelegateAndObserversInOrder) {
  std::vector<std::string> posted;
  // The empty name with the application as sender takes all of its notifications. Only those
  // starting with "UIApplication" are kept, minus that 13-character prefix:
  // "UIApplicationDidBecomeActiveNotification" becomes "DidBecomeActiveNotification".
  auto subscription = NotificationCenter::defaultCenter().observe("", &app, [&](const Notification& n) {
    if (n.name.starts_with("UIApplication")) posted.push_back(n.name.substr(13));
  });

  EXPECT_TRUE(app.launch(delegate));
  EXPECT_EQ(app.applicationState(), ApplicationState::Active);
  app.moveToBackground();
  EXPECT_EQ(app.applicationState(), ApplicationState::Background);
  // A second move to the background while already there adds nothing to either list below.
  app.moveToBackground();  // nothing more while already there
  app.moveToForeground();
  app.terminate();

  EXPECT_EQ(delegate->log, (std::vector<std::string>{"didFinishLaunching", "didBecomeActive", "willResignActive",
                                                      "didEnterBackground", "willEnterForeground", "didBecomeActive",
                                                      "willTerminate"}));
  EXPECT_EQ(posted, (std::vector<std::string>{"DidFinishLaunchingNotification", "DidBecomeActiveNotification",
                                              "WillResignActiveNotification", "DidEnterBackgroundNotification",
                                              "WillEnterForegroundNotification", "DidBecomeActiveNotification",
                                              "WillTerminateNotification"}));
  EXPECT_FALSE(app.isLaunched());
}

// With the launch accepted, the option's URL is opened between didFinishLaunching and
// didBecomeActive, with its source appended. When the launch is refused, the URL is skipped but
// the application still becomes active.
TEST_F(ApplicationTest, LaunchOptionsReachTheLaunchAndAUrlIsOpenedOnlyWhenTheLaunchAccepts) {
  LaunchOptions options;
  options.remoteNotification = Dictionary{{"akey", "123456"}};
  options.url = Url::parse("ferrovane://key/123456");
  options.sourceApplication = "mail";
  app.launch(delegate, options);
  EXPECT_EQ(delegate->launchOptions.remoteNotification->get("akey"), Value("123456"));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"didFinishLaunching", "openURL ferrovane://key/123456 from mail",
                                                      "didBecomeActive"}));

  // reset() lets the same singleton launch again with a different delegate.
  app.reset();
  auto refusing = std::make_shared<RecordingDelegate>();
  refusing->launchAnswer = false;
  app.launch(refusing, options);
  EXPECT_EQ(refusing->log, (std::vector<std::string>{"didFinishLaunching", "didBecomeActive"}));
}

// From the background, an outside URL first brings the application to the foreground, then opens
// the URL, then makes it active. The call returns the delegate's answer. When already active, only
// openURL is logged.
TEST_F(ApplicationTest, AUrlFromOutsideInTheBackgroundComesBetweenForegroundAndActive) {
  app.launch(delegate);
  app.moveToBackground();
  delegate->log.clear();
  delegate->openAnswer = false;
  EXPECT_FALSE(app.openURLFromOutside(*Url::parse("other://x")));
  EXPECT_EQ(delegate->log,
            (std::vector<std::string>{"willEnterForeground", "openURL other://x", "didBecomeActive"}));
  delegate->log.clear();
  delegate->openAnswer = true;
  EXPECT_TRUE(app.openURLFromOutside(*Url::parse("ferrovane://abc")));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"openURL ferrovane://abc"}));
}

TEST_F(ApplicationTest, AnInstalledApplicationGetsItsSchemesUrlsAndAnswersThroughOpenUrlFromOutside) {
  app.launch(delegate);
  delegate->log.clear();
  std::vector<std::string> received;
  app.setUrlSchemeHandler("OtherApp", [&](Application& a, const Url& url) {
    received.push_back(url.absoluteString());
    // The handler's reply comes back through openURLFromOutside, so our delegate sees it with
    // "from com.example.other".
    a.openURLFromOutside(*Url::parse("ferrovane://reply"), "com.example.other");
  });
  EXPECT_TRUE(app.canOpenURL("otherapp://do?x=1"));
  EXPECT_TRUE(app.canOpenURL("HTTPS://example.com/"));  // the system's browser
  EXPECT_FALSE(app.canOpenURL("unknown://do"));
  EXPECT_FALSE(app.canOpenURL("no scheme"));

  // openURL returns whether a handler takes the URL. openedURLs records both calls in order either
  // way.
  EXPECT_TRUE(app.openURL("otherapp://do?x=1"));
  EXPECT_FALSE(app.openURL("unknown://do"));  // nobody takes it, but it is recorded
  // The other application runs after the call, not inside it.
  EXPECT_TRUE(received.empty());
  pump();
  EXPECT_EQ(received, (std::vector<std::string>{"otherapp://do?x=1"}));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"openURL ferrovane://reply from com.example.other"}));
  EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"otherapp://do?x=1", "unknown://do"}));

  // Uninstalled, even between the call and its turn, it gets nothing more.
  EXPECT_TRUE(app.openURL("otherapp://again"));
  app.setUrlSchemeHandler("otherapp", nullptr);
  pump();
  EXPECT_EQ(received.size(), 1u);
  EXPECT_FALSE(app.canOpenURL("otherapp://again"));
}

// Each outside document is copied into Documents/Inbox. A second copy of the same name gets a
// suffix before the extension, so report.pdf becomes report-1.pdf. The call's value is the
// delegate's answer, and the original file stays in place.
TEST_F(ApplicationTest, ADocumentFromOutsideIsCopiedIntoTheInboxAndHandedOverAsAFileUrl) {
  fvtest::TemporaryDirectory outside{"outside"};
  std::ofstream(outside.file("report.pdf")) << "pdf";
  app.launch(delegate);

  auto first = app.openDocumentFromOutside(outside.file("report.pdf").string(), "viewer");
  ASSERT_TRUE(first.ok()) << first.error().description();
  EXPECT_TRUE(*first);
  auto second = app.openDocumentFromOutside(outside.file("report.pdf").string());
  ASSERT_TRUE(second.ok());

  const std::string inbox = sandbox.sandbox().documentsDirectory() + "/Inbox";
  ASSERT_EQ(delegate->urls.size(), 2u);
  EXPECT_TRUE(delegate->urls[0].isFileUrl());
  EXPECT_EQ(delegate->urls[0].filePath(), inbox + "/report.pdf");
  EXPECT_EQ(delegate->urls[1].filePath(), inbox + "/report-1.pdf");
  EXPECT_TRUE(std::filesystem::exists(outside.file("report.pdf")));  // copied, not moved
  std::ifstream copied(inbox + "/report-1.pdf");
  std::string content;
  // Reading with >> takes one whitespace-delimited word, which is enough here because the content
  // is "pdf".
  copied >> content;
  EXPECT_EQ(content, "pdf");

  // A directory, a missing file and "/" each fail with DocumentNotCopied, and none of them reaches
  // the delegate.
  for (const std::string& bad : {outside.path().string(), outside.file("missing.pdf").string(), std::string("/")}) {
    SCOPED_TRACE(bad);
    auto refused = app.openDocumentFromOutside(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), kApplicationErrorDomain);
    EXPECT_EQ(refused.error().code(), static_cast<long>(ApplicationError::DocumentNotCopied));
  }
  EXPECT_EQ(delegate->urls.size(), 2u);
}

// A folder's file is handed over where it is, with its name from the
// folder's parent, which the application answers only while handing it: a
// file: link opened otherwise is never taken for one. A file handed in alone
// is still copied into the inbox.
TEST_F(ApplicationTest, AFoldersFileIsHandedOverWhereItIsWithItsNameOnlyWhileItIsHandedIn) {
  fvtest::TemporaryDirectory outside{"outside"};
  std::filesystem::create_directories(outside.file("trip/day 2"));
  std::ofstream(outside.file("trip/day 2/notes.txt")) << "notes";
  const std::string notes = outside.file("trip/day 2/notes.txt").string();
  app.launch(delegate);

  // A nonempty folder-relative name hands over the file's own path. An empty name is treated as a
  // lone file and copied into the inbox as notes.txt.
  auto opened = app.openHandedDocument({notes, "trip/day 2/notes.txt"}, "files");
  ASSERT_TRUE(opened.ok()) << opened.error().description();
  auto alone = app.openHandedDocument({notes, ""});
  ASSERT_TRUE(alone.ok()) << alone.error().description();
  // The same file opened as a file: URL from outside is not treated as a folder's file.
  EXPECT_TRUE(app.openURLFromOutside(Url::fileUrl(notes)));

  const std::string inbox = sandbox.sandbox().documentsDirectory() + "/Inbox";
  ASSERT_EQ(delegate->urls.size(), 3u);
  EXPECT_EQ(delegate->urls[0].filePath(), notes) << "a folder's file is not copied";
  EXPECT_EQ(delegate->handedNames[0], std::optional<std::string>("trip/day 2/notes.txt"));
  EXPECT_EQ(delegate->urls[1].filePath(), inbox + "/notes.txt") << "a file alone is copied into the inbox";
  EXPECT_EQ(delegate->handedNames[1], std::nullopt);
  EXPECT_EQ(delegate->handedNames[2], std::nullopt) << "a file: link from outside is no folder's file";
  EXPECT_EQ(app.handedDocumentName(notes), std::nullopt) << "nothing is being handed in now";
  EXPECT_FALSE(std::filesystem::exists(inbox + "/trip")) << "no part of the folder is copied";

  // A directory or a missing file is refused even when a folder name is given.
  for (const std::string& bad : {outside.path().string(), outside.file("missing.txt").string()}) {
    SCOPED_TRACE(bad);
    auto refused = app.openHandedDocument({bad, "trip/missing.txt"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), static_cast<long>(ApplicationError::DocumentNotCopied));
  }
  EXPECT_EQ(delegate->urls.size(), 3u);
}

// presentLocalNotificationNow delivers on a later turn. While active, the notification goes to the
// delegate. In the background it is listed instead, and it sets the icon badge from its own
// number, here 3.
TEST_F(ApplicationTest, LocalNotificationsGoToTheDelegateWhileActiveAndAreListedInTheBackground) {
  app.launch(delegate);
  delegate->log.clear();
  app.presentLocalNotificationNow(note("now"));
  EXPECT_TRUE(delegate->localNotifications.empty());  // on a later turn
  pump();
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"didReceiveLocalNotification now"}));

  app.moveToBackground();
  delegate->log.clear();
  auto badged = note("while away");
  badged.applicationIconBadgeNumber = 3;
  app.presentLocalNotificationNow(badged);
  pump();
  EXPECT_TRUE(delegate->log.empty());
  ASSERT_EQ(app.deliveredLocalNotifications().size(), 1u);
  EXPECT_EQ(app.applicationIconBadgeNumber(), 3);

  // Index 1 is past the one listed notification, so the tap fails. Tapping index 0 foregrounds the
  // application, delivers the notification, activates the application and removes the entry.
  // presentedLocalNotifications still counts both notifications.
  EXPECT_FALSE(app.tapDeliveredLocalNotification(1));
  EXPECT_TRUE(app.tapDeliveredLocalNotification(0));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"willEnterForeground",
                                                      "didReceiveLocalNotification while away", "didBecomeActive"}));
  EXPECT_TRUE(app.deliveredLocalNotifications().empty());
  EXPECT_EQ(app.presentedLocalNotifications().size(), 2u);
}

// A desktop's notification centre, installed for one test: what it was
// handed, by id.
class PresenterRecord {
 public:
  // The callback captures this, so copying is deleted. A copy would leave the application calling
  // into the original object. The destructor installs an empty presenter.
  explicit PresenterRecord(Application& app) : app_(app) {
    app_.setLocalNotificationPresenter(
        [this](LocalNotificationId id, const LocalNotification& n) { shown.emplace_back(id, n); });
  }
  ~PresenterRecord() { app_.setLocalNotificationPresenter({}); }
  PresenterRecord(const PresenterRecord&) = delete;
  PresenterRecord& operator=(const PresenterRecord&) = delete;

  // The id the notification with `body` was handed with (0: none).
  LocalNotificationId idOf(const std::string& body) const {
    // Returns the id of the first notification with this body. The tests rely on handed ids never
    // being 0.
    for (const auto& [id, n] : shown)
      if (n.alertBody == body) return id;
    return 0;
  }
  std::vector<std::pair<LocalNotificationId, LocalNotification>> shown;

 private:
  Application& app_;
};

// The presenter is handed every presented notification even while active, alertAction included.
// performLocalNotificationAction calls the delegate before returning, since the log is checked
// without pump(). A repeated id returns false.
TEST_F(ApplicationTest, ANotificationsActionReachesTheDelegateOnceOnTheMainThreadByItsPresentersId) {
  const PresenterRecord presenter(app);
  app.launch(delegate);
  auto offer = note("offer");
  offer.alertAction = "Receive";
  app.presentLocalNotificationNow(offer);
  app.presentLocalNotificationNow(note("plain"));
  pump();
  ASSERT_EQ(presenter.shown.size(), 2u);
  EXPECT_EQ(presenter.shown[0].second, offer) << "the presenter sees the action's title";
  const LocalNotificationId offerId = presenter.idOf("offer");
  EXPECT_NE(offerId, 0u);
  EXPECT_NE(presenter.idOf("plain"), offerId);
  delegate->log.clear();

  EXPECT_TRUE(app.performLocalNotificationAction(offerId));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"handleActionForLocalNotification offer"}));
  EXPECT_EQ(delegate->actedOn, (std::vector<LocalNotification>{offer}));
  EXPECT_EQ(delegate->actionThreads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_FALSE(app.performLocalNotificationAction(offerId)) << "an action is taken once";
  EXPECT_EQ(delegate->actedOn.size(), 1u);
}

// An action taken from the background foregrounds the application around the delegate call. It
// also removes the notification from the delivered list, so it cannot be tapped again.
TEST_F(ApplicationTest, AnActionInTheBackgroundComesBetweenForegroundAndActiveAndLeavesTheList) {
  const PresenterRecord presenter(app);
  app.launch(delegate);
  app.moveToBackground();
  auto offer = note("while away");
  offer.alertAction = "Receive";
  app.presentLocalNotificationNow(offer);
  pump();
  ASSERT_EQ(app.deliveredLocalNotifications().size(), 1u);
  delegate->log.clear();

  EXPECT_TRUE(app.performLocalNotificationAction(presenter.idOf("while away")));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"willEnterForeground",
                                                      "handleActionForLocalNotification while away",
                                                      "didBecomeActive"}));
  EXPECT_TRUE(app.deliveredLocalNotifications().empty()) << "not tapped again from the list";
  EXPECT_EQ(app.applicationState(), ApplicationState::Active);
}

// Ids come from outside (a desktop's notification server, anyone on its
// bus): only one the presenter was handed for a notification with an
// action, among the last ones kept, does anything.
TEST_F(ApplicationTest, IdsOfNoNotificationWithAnActionAreIgnored) {
  const PresenterRecord presenter(app);
  app.launch(delegate);
  auto withAction = [](std::string body) {
    auto n = note(std::move(body));
    n.alertAction = "Receive";
    return n;
  };
  app.presentLocalNotificationNow(withAction("before reset"));
  pump();
  const LocalNotificationId beforeReset = presenter.idOf("before reset");
  app.reset();
  app.launch(delegate);
  app.presentLocalNotificationNow(note("no action"));
  for (std::size_t i = 0; i <= Application::kActionableNotificationsKept; ++i)
    app.presentLocalNotificationNow(withAction("offer " + std::to_string(i)));
  pump();
  delegate->log.clear();

  const struct Case {
    const char* what;
    LocalNotificationId id;
  } cases[] = {
      {"zero", 0},
      {"never handed out", presenter.shown.back().first + 1000},
      {"the largest", std::numeric_limits<LocalNotificationId>::max()},
      {"a notification without an action", presenter.idOf("no action")},
      {"a notification of the run before reset()", beforeReset},
      {"the oldest, forgotten past the number kept", presenter.idOf("offer 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(app.performLocalNotificationAction(c.id));
  }
  EXPECT_TRUE(delegate->log.empty());
  EXPECT_TRUE(app.performLocalNotificationAction(presenter.idOf("offer 1"))) << "the oldest kept";
}

// The notification at 30s is cancelled before the clock moves. The one at 60s fires after exactly
// 59s plus 1s. It then leaves the scheduled list, and 600s more brings no repeat.
TEST_F(ApplicationTest, ScheduledNotificationsFireOnTheClockUnlessCancelled) {
  app.launch(delegate);
  auto later = note("later");
  later.fireDate = clock->now().addingSeconds(60);
  auto cancelled = note("cancelled");
  cancelled.fireDate = clock->now().addingSeconds(30);
  app.scheduleLocalNotification(later);
  app.scheduleLocalNotification(cancelled);
  EXPECT_EQ(app.scheduledLocalNotifications().size(), 2u);
  app.cancelLocalNotification(cancelled);

  advance(59s);
  EXPECT_TRUE(delegate->localNotifications.empty());
  advance(1s);
  pump();
  ASSERT_EQ(delegate->localNotifications.size(), 1u);
  EXPECT_EQ(delegate->localNotifications[0].alertBody, "later");
  EXPECT_TRUE(app.scheduledLocalNotifications().empty());
  advance(600s);
  EXPECT_EQ(delegate->localNotifications.size(), 1u);
}

// Without a device token, registration fails on a later turn with RemoteNotificationsUnavailable.
// The requested types are still recorded at once, and the three flags together read back as 7.
TEST_F(ApplicationTest, RemoteRegistrationAnswersWithTheTokenOrAnError) {
  app.launch(delegate);
  app.registerForRemoteNotificationTypes(kRemoteNotificationTypeBadge | kRemoteNotificationTypeSound |
                                         kRemoteNotificationTypeAlert);
  EXPECT_EQ(app.enabledRemoteNotificationTypes(), 7u);
  pump();
  ASSERT_TRUE(delegate->registrationError);
  EXPECT_EQ(delegate->registrationError->code(), static_cast<long>(ApplicationError::RemoteNotificationsUnavailable));

  // Once a token is set, the same mask of 7 is answered with that token after pump().
  app.setRemoteNotificationDeviceToken(Bytes(32, 0xab));
  app.registerForRemoteNotificationTypes(7);
  pump();
  EXPECT_EQ(delegate->token, Bytes(32, 0xab));

  // Remote notifications reach the delegate during the call, with no pump needed.
  app.receiveRemoteNotification(Dictionary{{"akey", "42"}});
  ASSERT_EQ(delegate->remoteNotifications.size(), 1u);
  EXPECT_EQ(delegate->remoteNotifications[0].get("akey"), Value("42"));
}

// While active, the remaining time is effectively unbounded (above 1e300 seconds). Each entry into
// the background starts it at 600s, counting down with the clock: 600 - 100 = 500. After it is set
// to 4s, 10s more leaves 0 rather than -6.
TEST_F(ApplicationTest, BackgroundTimeIsUnboundedWhileActiveAndCountsDownFrom600Seconds) {
  app.launch(delegate);
  EXPECT_GT(app.backgroundTimeRemaining().count(), 1e300);
  app.moveToBackground();
  EXPECT_EQ(app.backgroundTimeRemaining(), 600s);
  advance(100s);
  EXPECT_EQ(app.backgroundTimeRemaining(), 500s);
  app.setBackgroundTimeRemaining(4s);
  EXPECT_EQ(app.backgroundTimeRemaining(), 4s);
  advance(10s);
  EXPECT_EQ(app.backgroundTimeRemaining(), 0s);
  app.moveToForeground();
  EXPECT_GT(app.backgroundTimeRemaining().count(), 1e300);
  app.moveToBackground();
  EXPECT_EQ(app.backgroundTimeRemaining(), 600s);
}

TEST_F(ApplicationTest, ExpiryHandlersRunOnceWhenBackgroundTimeRunsOut) {
  app.launch(delegate);
  int expired = 0;
  int endedFirst = 0;
  BackgroundTaskIdentifier task = kBackgroundTaskInvalid;
  // task is captured by reference so the handler sees the id assigned after beginBackgroundTask
  // returns.
  task = app.beginBackgroundTask([&] {
    ++expired;
    app.endBackgroundTask(task);
  });
  // This task is ended before the background starts, so its handler must never run.
  const auto ended = app.beginBackgroundTask([&] { ++endedFirst; });
  EXPECT_NE(task, kBackgroundTaskInvalid);
  EXPECT_NE(task, ended);
  app.endBackgroundTask(ended);
  const auto lingering = app.beginBackgroundTask([&] { ++expired; });

  app.moveToBackground();
  advance(599s);
  EXPECT_EQ(expired, 0);
  // At 600s, the self-ending handler and the lingering handler each run once, making expired 2.
  // Only the task that did not end itself stays counted.
  advance(1s);
  EXPECT_EQ(expired, 2);
  EXPECT_EQ(endedFirst, 0);
  EXPECT_EQ(app.backgroundTaskCount(), 1u);  // the one that did not end itself
  // A second expiry, by call or by clock, does not rerun handlers that have already run.
  app.expireBackgroundTasks();
  advance(600s);
  EXPECT_EQ(expired, 2);
  app.endBackgroundTask(lingering);
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

// Going to the foreground at 300s stops the countdown, so 600s more while active expires nothing.
// Calling expireBackgroundTasks twice runs the handler once.
TEST_F(ApplicationTest, ForegroundBeforeTheEndKeepsTheHandlers) {
  app.launch(delegate);
  int expired = 0;
  app.beginBackgroundTask([&] { ++expired; });
  app.moveToBackground();
  advance(300s);
  app.moveToForeground();
  advance(600s);
  EXPECT_EQ(expired, 0);
  app.expireBackgroundTasks();
  app.expireBackgroundTasks();
  EXPECT_EQ(expired, 1);
}

TEST_F(ApplicationTest, BackgroundTimeAndTasksAreSafeFromOtherThreads) {
  app.launch(delegate);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> watchers;
  // Four threads begin, read and end tasks while the main thread switches state 200 times. Waiting
  // for 100 reads makes the threads overlap the switching. Each thread ends every task it began,
  // so none remain.
  for (int i = 0; i < 4; ++i) {
    watchers.emplace_back([&] {
      while (!stop) {
        const auto id = app.beginBackgroundTask([] {});
        if (app.backgroundTimeRemaining() >= 0s) ++reads;
        app.endBackgroundTask(id);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    app.moveToBackground();
    advance(1s);
    app.moveToForeground();
  }
  while (reads < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : watchers) t.join();
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

// The portrait bar is 320 wide and the landscape bar is 480 wide. Setting the same orientation
// twice posts will/did only once. A hidden bar has an empty frame.
TEST_F(ApplicationTest, StatusBarOrientationIsAnnouncedAndShapesTheBar) {
  std::vector<std::string> posted;
  auto subscription = NotificationCenter::defaultCenter().observe("", &app, [&](const Notification& n) {
    posted.push_back(n.name);
  });
  EXPECT_EQ(app.statusBarFrame(), (Rect{0, 0, 320, 20}));
  app.setStatusBarOrientation(InterfaceOrientation::LandscapeLeft);
  app.setStatusBarOrientation(InterfaceOrientation::LandscapeLeft);
  EXPECT_EQ(posted, (std::vector<std::string>{kApplicationWillChangeStatusBarOrientationNotification,
                                              kApplicationDidChangeStatusBarOrientationNotification}));
  EXPECT_EQ(app.statusBarFrame(), (Rect{0, 0, 480, 20}));
  app.setStatusBarHidden(true);
  EXPECT_TRUE(app.statusBarFrame().isEmpty());
  EXPECT_EQ(Screen::main().applicationFrame(), (Rect{0, 0, 320, 480}));
}

TEST_F(ApplicationTest, ApplicationMainRunsTheLoopUntilTerminated) {
  // Posted before applicationMain, so this runs on the loop's first turn after launch. It ends the
  // loop, after which applicationMain returns 0.
  RunLoop::main()->post([&] {
    EXPECT_EQ(app.applicationState(), ApplicationState::Active);
    app.terminate();
  });
  EXPECT_EQ(applicationMain(delegate), 0);
  EXPECT_EQ(delegate->log.back(), "willTerminate");
}

}  // namespace
}  // namespace platform
