#pragma once
// Application is the one application object of the process: its life cycle
// (launch, active, background, foreground, terminate) told to a delegate and
// posted as notifications; URLs and documents handed in from outside; local
// and remote notifications; background tasks; and the process-wide state of
// the interface (idle timer, status bar, network activity indicator, badge).
// What the phone's system does to an application (open a link, send it to
// the background, deliver a notification) is a call here too, which the
// driver (UiDriver) makes in tests and executables.
//
// Threads: delegate messages are sent on the main thread, and the calls
// that drive the life cycle (launch, moveToBackground, openURLFromOutside,
// ...) are made there (checked in debug builds). Everything else is safe
// from any thread: queries, presenting and scheduling notifications,
// opening URLs, background tasks (a watcher thread may read
// backgroundTimeRemaining while the main thread changes state).
//
// Easy to get wrong: the delegate is held weakly; whoever launches keeps it
// (applicationMain does). An expiry handler runs at most once, on the main
// thread when background time runs out (on the caller's thread through
// expireBackgroundTasks); it should end its task. The object lives for the
// whole process, so tests start from reset().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/ui/views/Screen.h"

namespace platform {

class Application;
class Timer;
class Window;

// The sound name that stands for the platform's default notification sound.
inline constexpr const char* kLocalNotificationDefaultSoundName = "UILocalNotificationDefaultSoundName";

// Posted on the default notification center, the application as sender.
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr const char* kApplicationWillChangeStatusBarOrientationNotification =
    "UIApplicationWillChangeStatusBarOrientationNotification";
inline constexpr const char* kApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
// The device was turned (posted whether or not the interface follows).
inline constexpr const char* kDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

// Errors of this file's operations.
inline constexpr const char* kApplicationErrorDomain = "platform.Application";
enum class ApplicationError {
  RemoteNotificationsUnavailable = 1,  // no push service answered the registration
  DocumentNotCopied = 2,               // a document from outside could not be put into the inbox
};

// The status bar's height while it is shown.
inline constexpr double kStatusBarHeight = 20;
// Background time given on entering the background.
inline constexpr Duration kBackgroundTimeAllowance{600};

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

enum class NotificationTimeZone {
  None,     // the fire date is an absolute moment
  Default,  // the fire date follows the device's time zone
};

struct LocalNotification {
  Date fireDate;
  NotificationTimeZone timeZone = NotificationTimeZone::None;
  std::string alertBody;
  std::optional<std::string> soundName;  // none: silent
  Dictionary userInfo;
  // Set as the application's badge when delivered in the background; 0
  // leaves the badge alone.
  int applicationIconBadgeNumber = 0;
  // The title of the notification's action button, where the system shows
  // one (a desktop's notification); none: no button.
  std::optional<std::string> alertAction;

  friend bool operator==(const LocalNotification&, const LocalNotification&) = default;
};

// Remote notification types, combined as a mask (badge, sound and alert are 7).
using RemoteNotificationTypes = unsigned;
inline constexpr RemoteNotificationTypes kRemoteNotificationTypeBadge = 1;
inline constexpr RemoteNotificationTypes kRemoteNotificationTypeSound = 2;
inline constexpr RemoteNotificationTypes kRemoteNotificationTypeAlert = 4;

// What a launch was caused by, when not by the user's tap on the icon.
struct LaunchOptions {
  std::optional<Url> url;  // a link or document handed to the application
  std::string sourceApplication;
  Value annotation;
  std::optional<Dictionary> remoteNotification;
  std::optional<LocalNotification> localNotification;
};

// Names one local notification as delivered to the presenter, for the
// action taken on it later; never 0.
using LocalNotificationId = std::uint64_t;

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;

// The application's delegate. Every message has a default that does nothing
// (or answers as the platform does when a delegate does not respond).
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  virtual bool didFinishLaunchingWithOptions(Application&, const LaunchOptions&) { return true; }
  virtual void applicationWillResignActive(Application&) {}
  virtual void applicationDidEnterBackground(Application&) {}
  virtual void applicationWillEnterForeground(Application&) {}
  virtual void applicationDidBecomeActive(Application&) {}
  virtual void applicationWillTerminate(Application&) {}
  virtual void applicationDidReceiveMemoryWarning(Application&) {}
  // Whether the URL was handled.
  virtual bool openURL(Application&, const Url&, const std::string& /*sourceApplication*/, const Value& /*annotation*/) {
    return false;
  }
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Bytes&) {}
  virtual void didFailToRegisterForRemoteNotificationsWithError(Application&, const Error&) {}
  virtual void didReceiveRemoteNotification(Application&, const Dictionary&) {}
  virtual void didReceiveLocalNotification(Application&, const LocalNotification&) {}
  // The person chose the action of a notification (its alertAction's
  // button), whether or not the notification reached didReceiveLocalNotification.
  virtual void handleActionForLocalNotification(Application&, const LocalNotification&) {}
};

// A file handed to the application from outside.
struct HandedDocument {
  std::string path;
  // Empty for a file handed in alone; for one of a folder's files, its path
  // from the folder's parent ("Photos/2024/a.jpg"), the name it is sent
  // under.
  std::string nameInFolder;
  bool operator==(const HandedDocument&) const = default;
};

class Application {
 public:
  // Notifications with an action are kept for it this many at most, the
  // oldest forgotten first.
  static constexpr std::size_t kActionableNotificationsKept = 32;

  static Application& sharedApplication();

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // --- Life cycle (main thread). What the system does to the application.

  // Makes `delegate` the delegate, sends it the launch (with the options),
  // hands it a URL of the options when the launch answered true, and makes
  // the application active. Answers the launch's answer.
  bool launch(const std::shared_ptr<ApplicationDelegate>& delegate, const LaunchOptions& options = {});
  bool isLaunched() const EXCLUDES(mutex_);
  // Active -> background: resign active, enter the background with
  // kBackgroundTimeAllowance of background time. Nothing in another state.
  void moveToBackground();
  // Background -> active: enter the foreground, become active.
  void moveToForeground();
  // Tells the delegate and observers that the application ends, then stops
  // the main run loop (ending applicationMain). The application counts as
  // not launched afterwards.
  void terminate();
  void receiveMemoryWarning();
  // A link opened from outside: in the background the application first
  // comes to the foreground; the delegate's openURL is answered, then the
  // application is active.
  bool openURLFromOutside(const Url& url, const std::string& sourceApplication = {}, const Value& annotation = {});
  // A document handed to the application ("open in"): copied into
  // "Documents/Inbox" of the current sandbox under its own name (numbered
  // when taken: "a-1.pdf"), then handed to openURLFromOutside as a file URL.
  // Errors: kApplicationErrorDomain DocumentNotCopied with the reason. On
  // success, the delegate's answer.
  Result<bool> openDocumentFromOutside(const std::string& path, const std::string& sourceApplication = {},
                                       const Value& annotation = {});
  // A file handed in from outside, alone or as one of a folder's files (a
  // desktop hands in folders): one alone is opened as openDocumentFromOutside
  // opens it; one of a folder's is not copied (a folder can be as large as
  // the disk, and its files of one name in different subfolders must stay
  // apart) but handed to openURLFromOutside as the original's file URL,
  // with its name (`nameInFolder`) answered by handedDocumentName while
  // the delegate is asked. Main thread.
  Result<bool> openHandedDocument(const HandedDocument& document, const std::string& sourceApplication = {});
  // The name, from its folder's parent, of the folder's file at `path`
  // that openHandedDocument is handing in at this moment; nullopt for any
  // other path, and at any other time: a file: link from outside never
  // names a file the application may send from where it is. Main thread.
  std::optional<std::string> handedDocumentName(const std::string& path) const;
  // A remote notification arrives: delivered to the delegate while active;
  // in the background it is the user's tap on it, which brings the
  // application to the foreground first.
  void receiveRemoteNotification(const Dictionary& payload);
  // The user taps the index-th notification listed while in the background:
  // it leaves the list, the application comes to the foreground and the
  // delegate receives it. False when there is no such notification.
  bool tapDeliveredLocalNotification(std::size_t index);
  // The person chose the action button of the notification the presenter
  // was handed as `id`: in the background the application comes to the
  // foreground first; the delegate's handleActionForLocalNotification gets
  // it, and it leaves the delivered list. Each notification's action is
  // taken once. False, and nothing done, for an id that names no
  // notification with an action among the last kActionableNotificationsKept
  // delivered (the id comes from outside: a desktop's notification server).
  bool performLocalNotificationAction(LocalNotificationId id);
  // Back to the state of a process that has not launched: no delegate,
  // notifications, background tasks or settings. For tests.
  void reset();

  // --- Any thread.

  std::shared_ptr<ApplicationDelegate> delegate() const EXCLUDES(mutex_);
  ApplicationState applicationState() const EXCLUDES(mutex_);

  // Local notifications. Presented now or when their fire date comes (on
  // the platform clock): delivered to the delegate on the main thread while
  // the application is active, listed (deliveredLocalNotifications) while it
  // is not. Every presented notification is also recorded, in order.
  void presentLocalNotificationNow(LocalNotification notification);
  void scheduleLocalNotification(LocalNotification notification);
  std::vector<LocalNotification> scheduledLocalNotifications() const EXCLUDES(mutex_);
  // Cancels the first scheduled notification equal to `notification`.
  void cancelLocalNotification(const LocalNotification& notification);
  void cancelAllLocalNotifications();
  std::vector<LocalNotification> deliveredLocalNotifications() const EXCLUDES(mutex_);
  std::vector<LocalNotification> presentedLocalNotifications() const EXCLUDES(mutex_);
  // The system's notification centre, on a desktop: hears every local
  // notification as it is delivered (on the main thread, before the
  // delegate), with the id that names it to performLocalNotificationAction,
  // so that it can show the person one. Empty to unset; reset() keeps it,
  // as it belongs to the host rather than to a run.
  using LocalNotificationPresenter = std::function<void(LocalNotificationId, const LocalNotification&)>;
  void setLocalNotificationPresenter(LocalNotificationPresenter presenter) EXCLUDES(mutex_);
  int applicationIconBadgeNumber() const EXCLUDES(mutex_);
  void setApplicationIconBadgeNumber(int number) EXCLUDES(mutex_);

  // Remote notifications. Registration is answered on the main thread on a
  // later turn: with the token a test set, else with the error
  // RemoteNotificationsUnavailable (there is no push service here).
  void registerForRemoteNotificationTypes(RemoteNotificationTypes types);
  RemoteNotificationTypes enabledRemoteNotificationTypes() const EXCLUDES(mutex_);
  void setRemoteNotificationDeviceToken(std::optional<Bytes> token) EXCLUDES(mutex_);

  // Background tasks. Each begun task gets an identifier (never
  // kBackgroundTaskInvalid) and keeps the application running in the
  // background until ended; when background time runs out, each pending
  // expiry handler is called once.
  BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expiryHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier) EXCLUDES(mutex_);
  // Runs every pending expiry handler once, on the calling thread, as if
  // background time had run out. For tests.
  void expireBackgroundTasks();
  // Tasks begun and not yet ended (expired ones included).
  std::size_t backgroundTaskCount() const EXCLUDES(mutex_);
  // Unbounded (the largest double) while not in the background; in the
  // background what is left of the allowance, counting down on the clock,
  // never below 0.
  Duration backgroundTimeRemaining() const EXCLUDES(mutex_);
  // In the background: `remaining` from now. Otherwise: the allowance the
  // next stay in the background starts with.
  void setBackgroundTimeRemaining(Duration remaining);

  // Opening a URL in another application: recorded, in order (whatever
  // the answer). Answers whether an application takes it: one installed for
  // its scheme (setUrlSchemeHandler), which gets the URL on a later turn of
  // the main run loop, or the system's own for "http", "https", "mailto",
  // "tel" and "sms". False for a text that is not a URL with a scheme.
  bool openURL(const std::string& url);
  std::vector<std::string> openedURLs() const EXCLUDES(mutex_);
  // Whether openURL would answer true.
  bool canOpenURL(const std::string& url) const;
  // Another application, as far as this one can reach it: what it does with
  // a URL of its scheme opened here. Called on the main thread; it answers,
  // when it does, by handing a URL back through openURLFromOutside with its
  // own identifier as the source application.
  using UrlSchemeHandler = std::function<void(Application&, const Url&)>;
  // Installs the handler for the scheme (letter case ignored); an empty one
  // uninstalls it. For stand-ins of other applications.
  void setUrlSchemeHandler(const std::string& scheme, UrlSchemeHandler handler) EXCLUDES(mutex_);

  bool isIdleTimerDisabled() const EXCLUDES(mutex_);
  void setIdleTimerDisabled(bool disabled) EXCLUDES(mutex_);
  bool isNetworkActivityIndicatorVisible() const EXCLUDES(mutex_);
  void setNetworkActivityIndicatorVisible(bool visible) EXCLUDES(mutex_);
  bool isStatusBarHidden() const EXCLUDES(mutex_);
  void setStatusBarHidden(bool hidden) EXCLUDES(mutex_);
  InterfaceOrientation statusBarOrientation() const EXCLUDES(mutex_);
  // Posts the will- and did-change notifications around the change.
  void setStatusBarOrientation(InterfaceOrientation orientation);
  // In the interface's own coordinates: the top 20 points across the
  // interface's width; empty while hidden.
  Rect statusBarFrame() const EXCLUDES(mutex_);

  // --- Windows (main thread).
  // The visible windows, lowest level first (in the order shown within a
  // level). Windows are held weakly: one nobody keeps disappears.
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Window> keyWindow() const EXCLUDES(mutex_);

 private:
  friend class Window;
  void windowShown(const std::shared_ptr<Window>& window) EXCLUDES(mutex_);
  void windowHidden(const Window* window) EXCLUDES(mutex_);
  void makeKey(const std::shared_ptr<Window>& window) EXCLUDES(mutex_);

  struct BackgroundTask {
    std::function<void()> expiryHandler;  // empty once it has run
  };
  struct Actionable {
    LocalNotificationId id;
    LocalNotification notification;
  };
  struct Scheduled {
    std::uint64_t id;
    LocalNotification notification;
    std::shared_ptr<Timer> timer;
  };

  void checkDriving(const char* what) const;
  void becomeActive();
  void enterForeground();
  void deliver(LocalNotification notification);
  void armExpiryTimer();
  Duration remainingLocked(MonoTime now) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::weak_ptr<ApplicationDelegate> delegate_ GUARDED_BY(mutex_);
  bool launched_ GUARDED_BY(mutex_) = false;
  ApplicationState state_ GUARDED_BY(mutex_) = ApplicationState::Inactive;
  std::vector<LocalNotification> presented_ GUARDED_BY(mutex_);
  LocalNotificationPresenter presenter_ GUARDED_BY(mutex_);
  std::vector<LocalNotification> delivered_ GUARDED_BY(mutex_);
  // Delivered notifications with an action not taken yet, oldest first.
  std::vector<Actionable> actionable_ GUARDED_BY(mutex_);
  // Not reset: an id of an earlier run never names a later notification.
  LocalNotificationId nextNotificationId_ GUARDED_BY(mutex_) = 1;
  std::vector<Scheduled> scheduled_ GUARDED_BY(mutex_);
  std::uint64_t nextScheduledId_ GUARDED_BY(mutex_) = 1;
  int badge_ GUARDED_BY(mutex_) = 0;
  RemoteNotificationTypes remoteTypes_ GUARDED_BY(mutex_) = 0;
  std::optional<Bytes> deviceToken_ GUARDED_BY(mutex_);
  std::map<BackgroundTaskIdentifier, BackgroundTask> tasks_ GUARDED_BY(mutex_);
  BackgroundTaskIdentifier nextTaskId_ GUARDED_BY(mutex_) = 1;
  Duration allowance_ GUARDED_BY(mutex_) = kBackgroundTimeAllowance;
  MonoTime backgroundSince_ GUARDED_BY(mutex_){};
  std::shared_ptr<Timer> expiryTimer_ GUARDED_BY(mutex_);
  std::vector<std::string> opened_ GUARDED_BY(mutex_);
  std::map<std::string, UrlSchemeHandler> schemeHandlers_ GUARDED_BY(mutex_);  // by lower-case scheme
  bool idleTimerDisabled_ GUARDED_BY(mutex_) = false;
  bool networkActivityVisible_ GUARDED_BY(mutex_) = false;
  bool statusBarHidden_ GUARDED_BY(mutex_) = false;
  InterfaceOrientation statusBarOrientation_ GUARDED_BY(mutex_) = InterfaceOrientation::Portrait;
  std::vector<std::weak_ptr<Window>> windows_ GUARDED_BY(mutex_);
  std::weak_ptr<Window> keyWindow_ GUARDED_BY(mutex_);
  // The folder's file openHandedDocument is handing in, while the delegate
  // is asked (main thread only).
  const HandedDocument* handing_ = nullptr;
};

// Launches the application with `delegate` (kept alive here) and runs the
// main run loop until terminate(); answers 0. The entry point of a program
// with an interface.
int applicationMain(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options = {});

}  // namespace platform
