/*
 * The shared application: life-cycle state, delegate, local and remote notifications, background
 * tasks and their expiry timer, URL scheme handlers, status bar state and the window list, all
 * guarded by one mutex. Entry points that stand in for the system check for the main thread,
 * change state under the lock, then call the delegate and post notifications after unlocking.
 * Later work, such as notification delivery, registration answers, scheme handler calls and task
 * expiry, is posted or scheduled on the main run loop and looks at state again when it runs. reset
 * empties all this and invalidates its timers once the lock is released.
 */
#include "platform/ui/views/Application.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Posts with the application as the sender.
void post(const char* name, const Application& app, Value userInfo = {}) {
  NotificationCenter::defaultCenter().post(name, &app, std::move(userInfo));
}

// "a.pdf" -> "a-1.pdf"; "notes" -> "notes-1".
std::string numberedName(const std::string& name, int n) {
  // A leading dot counts as no extension: ".profile" becomes ".profile-1".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// Every document failure shares the DocumentNotCopied code, with the reason in the localized
// description.
Error documentError(std::string reason) {
  return Error(kApplicationErrorDomain, static_cast<long>(ApplicationError::DocumentNotCopied),
               Dictionary{{kLocalizedDescriptionKey, std::move(reason)}});
}

}  // namespace

namespace {

// Whether applicationMain runs the main loop, which terminate() ends.
std::atomic<bool> mainLoopRunning{false};

}  // namespace

Application& Application::sharedApplication() {
  // Never destroyed: windows and timers held by other statics may still
  // reach it while the process ends.
  static Application* application = new Application();
  return *application;
}

// The driving entry points are only checked for the main thread.
void Application::checkDriving(const char* what) const { checkMainThread(what); }

// --- Life cycle

bool Application::launch(const std::shared_ptr<ApplicationDelegate>& delegate, const LaunchOptions& options) {
  checkDriving("Application::launch");
  {
    MutexLock lock(mutex_);
    delegate_ = delegate;
    launched_ = true;
    state_ = ApplicationState::Inactive;
  }
  // With no delegate, launching counts as a success.
  const bool answer = delegate ? delegate->didFinishLaunchingWithOptions(*this, options) : true;
  post(kApplicationDidFinishLaunchingNotification, *this);
  // A launch URL reaches the delegate only if launching succeeded; the application becomes active
  // either way.
  if (answer && options.url && delegate)
    delegate->openURL(*this, *options.url, options.sourceApplication, options.annotation);
  becomeActive();
  return answer;
}

bool Application::isLaunched() const {
  MutexLock lock(mutex_);
  return launched_;
}

// State turns Active before the delegate hears of it.
void Application::becomeActive() {
  {
    MutexLock lock(mutex_);
    state_ = ApplicationState::Active;
  }
  if (auto d = delegate()) d->applicationDidBecomeActive(*this);
  post(kApplicationDidBecomeActiveNotification, *this);
}

void Application::moveToBackground() {
  checkDriving("Application::moveToBackground");
  // Only an Active application moves; it passes through Inactive for willResignActive and then
  // reaches Background.
  if (applicationState() != ApplicationState::Active) return;
  {
    MutexLock lock(mutex_);
    state_ = ApplicationState::Inactive;
  }
  if (auto d = delegate()) d->applicationWillResignActive(*this);
  post(kApplicationWillResignActiveNotification, *this);
  {
    MutexLock lock(mutex_);
    state_ = ApplicationState::Background;
    // The start time is recorded before the timer is armed, since the remaining time is measured
    // from it.
    backgroundSince_ = Clock::current()->monotonicNow();
  }
  armExpiryTimer();
  if (auto d = delegate()) d->applicationDidEnterBackground(*this);
  post(kApplicationDidEnterBackgroundNotification, *this);
}

// Brings a backgrounded application to Inactive with a full allowance; callers follow it with
// becomeActive.
void Application::enterForeground() {
  std::shared_ptr<Timer> timer;
  {
    MutexLock lock(mutex_);
    state_ = ApplicationState::Inactive;
    allowance_ = kBackgroundTimeAllowance;
    // The expiry timer is taken out under the lock and invalidated after unlocking.
    timer = std::move(expiryTimer_);
  }
  if (timer) timer->invalidate();
  if (auto d = delegate()) d->applicationWillEnterForeground(*this);
  post(kApplicationWillEnterForegroundNotification, *this);
}

void Application::moveToForeground() {
  checkDriving("Application::moveToForeground");
  if (applicationState() != ApplicationState::Background) return;
  enterForeground();
  becomeActive();
}

void Application::terminate() {
  checkDriving("Application::terminate");
  // A second terminate does nothing, because launched_ is cleared after the callbacks.
  if (!isLaunched()) return;
  if (auto d = delegate()) d->applicationWillTerminate(*this);
  post(kApplicationWillTerminateNotification, *this);
  {
    MutexLock lock(mutex_);
    launched_ = false;
  }
  // Stops the main loop only when applicationMain is running it.
  if (mainLoopRunning) RunLoop::main()->stop();
}

void Application::receiveMemoryWarning() {
  checkDriving("Application::receiveMemoryWarning");
  if (auto d = delegate()) d->applicationDidReceiveMemoryWarning(*this);
  post(kApplicationDidReceiveMemoryWarningNotification, *this);
}

bool Application::openURLFromOutside(const Url& url, const std::string& sourceApplication, const Value& annotation) {
  checkDriving("Application::openURLFromOutside");
  // From Background the delegate gets the URL in Inactive state and the application becomes active
  // afterwards; otherwise the state is left as it is.
  const bool fromBackground = applicationState() == ApplicationState::Background;
  if (fromBackground) enterForeground();
  bool handled = false;
  if (auto d = delegate()) handled = d->openURL(*this, url, sourceApplication, annotation);
  if (fromBackground) becomeActive();
  return handled;
}

Result<bool> Application::openDocumentFromOutside(const std::string& path, const std::string& sourceApplication,
                                                  const Value& annotation) {
  checkDriving("Application::openDocumentFromOutside");
  const auto slash = path.rfind('/');
  // The copy's name is the last path component, made valid UTF-8; empty, ".", ".." and names
  // holding NUL are refused.
  const std::string name = toValidUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return documentError("not a file name: \"" + name + "\"");
  if (!FileManager::fileExists(path) || FileManager::isDirectory(path))
    return documentError("no such file: " + path);
  const std::string inbox = Sandbox::current()->documentsDirectory() + "/Inbox";
  if (!FileManager::isDirectory(inbox)) {
    // The inbox is created, with intermediates, readable only by the owner.
    if (auto made = FileManager::createDirectory(inbox, Intermediates::Create, 0700); !made)
      return documentError("cannot make the inbox: " + made.error().localizedDescription());
  }
  std::string target = inbox + "/" + name;
  // A taken name is numbered: "a.pdf", then "a-1.pdf", "a-2.pdf" and so on; past 9999 the copy
  // fails.
  for (int n = 1; FileManager::fileExists(target); ++n) {
    if (n > 9999) return documentError("no free name for " + name);
    target = inbox + "/" + numberedName(name, n);
  }
  if (auto copied = FileManager::copyItem(path, target); !copied)
    return documentError("cannot copy " + path + ": " + copied.error().localizedDescription());
  // The value is whether the delegate handled the copied file's URL.
  return openURLFromOutside(Url::fileUrl(target), sourceApplication, annotation);
}

Result<bool> Application::openHandedDocument(const HandedDocument& document, const std::string& sourceApplication) {
  checkDriving("Application::openHandedDocument");
  // A file handed in alone is copied into the inbox, as the phone's system
  // does: the program that handed it may remove or rewrite it once the
  // hand-over returns (a drop from an archive, a browser's temporary
  // download), and the copy is what the person chose at that moment. A
  // folder's files are sent from where they are instead: copying would
  // duplicate a whole tree on disk before a byte is sent, and by name alone
  // it would merge its subfolders.
  if (document.nameInFolder.empty()) return openDocumentFromOutside(document.path, sourceApplication);
  if (!FileManager::fileExists(document.path) || FileManager::isDirectory(document.path))
    return documentError("no such file: " + document.path);
  // Points at the caller's document only while the delegate handles its URL, so handedDocumentName
  // answers during that call and not after.
  handing_ = &document;
  const bool handled = openURLFromOutside(Url::fileUrl(document.path), sourceApplication);
  handing_ = nullptr;
  return handled;
}

std::optional<std::string> Application::handedDocumentName(const std::string& path) const {
  checkDriving("Application::handedDocumentName");
  // Asked with the path of the URL it was handed as, which spells it as a
  // URL does (absolute).
  if (!handing_ || (handing_->path != path && Url::fileUrl(handing_->path).filePath() != path)) return std::nullopt;
  return handing_->nameInFolder;
}

// Ignored unless launched; from Background it is delivered in Inactive state, then the application
// becomes active.
void Application::receiveRemoteNotification(const Dictionary& payload) {
  checkDriving("Application::receiveRemoteNotification");
  if (!isLaunched()) return;
  const bool fromBackground = applicationState() == ApplicationState::Background;
  if (fromBackground) enterForeground();
  if (auto d = delegate()) d->didReceiveRemoteNotification(*this, payload);
  if (fromBackground) becomeActive();
}

bool Application::tapDeliveredLocalNotification(std::size_t index) {
  checkDriving("Application::tapDeliveredLocalNotification");
  LocalNotification notification;
  {
    MutexLock lock(mutex_);
    // An index past the delivered list is refused; otherwise the notification leaves the list
    // before the delegate runs.
    if (index >= delivered_.size()) return false;
    notification = delivered_[index];
    delivered_.erase(delivered_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  const bool fromBackground = applicationState() == ApplicationState::Background;
  if (fromBackground) enterForeground();
  if (auto d = delegate()) d->didReceiveLocalNotification(*this, notification);
  if (fromBackground) becomeActive();
  return true;
}

bool Application::performLocalNotificationAction(LocalNotificationId id) {
  checkDriving("Application::performLocalNotificationAction");
  LocalNotification notification;
  {
    MutexLock lock(mutex_);
    // Found by the id its presenter was given; it is also removed from the delivered list, matched
    // by equality, if it was listed there.
    auto it = std::find_if(actionable_.begin(), actionable_.end(), [&](const Actionable& a) { return a.id == id; });
    if (it == actionable_.end()) return false;
    notification = std::move(it->notification);
    actionable_.erase(it);
    if (auto listed = std::find(delivered_.begin(), delivered_.end(), notification); listed != delivered_.end())
      delivered_.erase(listed);
  }
  const bool fromBackground = applicationState() == ApplicationState::Background;
  if (fromBackground) enterForeground();
  if (auto d = delegate()) d->handleActionForLocalNotification(*this, notification);
  if (fromBackground) becomeActive();
  return true;
}

void Application::reset() {
  // Timers are collected under the lock and invalidated after it is released.
  std::vector<std::shared_ptr<Timer>> timers;
  {
    MutexLock lock(mutex_);
    for (auto& s : scheduled_) timers.push_back(std::move(s.timer));
    if (expiryTimer_) timers.push_back(std::move(expiryTimer_));
    delegate_.reset();
    launched_ = false;
    state_ = ApplicationState::Inactive;
    presented_.clear();
    delivered_.clear();
    actionable_.clear();
    scheduled_.clear();
    badge_ = 0;
    remoteTypes_ = 0;
    deviceToken_.reset();
    tasks_.clear();
    allowance_ = kBackgroundTimeAllowance;
    opened_.clear();
    schemeHandlers_.clear();
    idleTimerDisabled_ = false;
    networkActivityVisible_ = false;
    statusBarHidden_ = false;
    statusBarOrientation_ = InterfaceOrientation::Portrait;
    windows_.clear();
    keyWindow_.reset();
  }
  for (auto& t : timers)
    if (t) t->invalidate();
}

// --- State

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  // The delegate is held weakly, so this is null once its owner lets it go.
  MutexLock lock(mutex_);
  return delegate_.lock();
}

ApplicationState Application::applicationState() const {
  MutexLock lock(mutex_);
  return state_;
}

// --- Local notifications

void Application::presentLocalNotificationNow(LocalNotification notification) {
  {
    MutexLock lock(mutex_);
    // Recorded as presented at once; delivery waits for the main loop.
    presented_.push_back(notification);
  }
  // Delivered on a later turn of the main loop, whichever thread presents.
  RunLoop::main()->post([this, notification = std::move(notification)]() mutable { deliver(std::move(notification)); });
}

void Application::setLocalNotificationPresenter(LocalNotificationPresenter presenter) {
  MutexLock lock(mutex_);
  presenter_ = std::move(presenter);
}

// Each delivery takes the next id. Notifications with an alert action are kept for
// performLocalNotificationAction, dropping the oldest past kActionableNotificationsKept. An Active
// application passes it to the delegate; otherwise it joins the delivered list and a nonzero badge
// number replaces the badge.
void Application::deliver(LocalNotification notification) {
  std::shared_ptr<ApplicationDelegate> receiver;
  LocalNotificationPresenter presenter;
  LocalNotificationId id = 0;
  {
    MutexLock lock(mutex_);
    // A notification arriving after terminate or reset is dropped.
    if (!launched_) return;
    presenter = presenter_;
    id = nextNotificationId_++;
    if (notification.alertAction) {
      if (actionable_.size() >= kActionableNotificationsKept) actionable_.erase(actionable_.begin());
      actionable_.push_back({id, notification});
    }
    if (state_ == ApplicationState::Active) {
      receiver = delegate_.lock();
    } else {
      if (notification.applicationIconBadgeNumber != 0) badge_ = notification.applicationIconBadgeNumber;
      delivered_.push_back(notification);
    }
  }
  // Presenter and delegate run after the lock is released.
  if (presenter) presenter(id, notification);
  if (receiver) receiver->didReceiveLocalNotification(*this, notification);
}

void Application::scheduleLocalNotification(LocalNotification notification) {
  const Duration delay = Duration(notification.fireDate.secondsSince(Clock::current()->now()));
  // A fire date now or in the past presents at once.
  if (delay <= Duration(0)) {
    presentLocalNotificationNow(std::move(notification));
    return;
  }
  MutexLock lock(mutex_);
  const std::uint64_t id = nextScheduledId_++;
  // The callback finds the notification by id, so once it has been cancelled or reset the timer
  // does nothing; it takes the same lock, so it always finds the entry pushed below if that entry
  // is still there.
  auto timer = RunLoop::main()->schedule(delay, [this, id] {
    std::optional<LocalNotification> due;
    {
      MutexLock inner(mutex_);
      auto it = std::find_if(scheduled_.begin(), scheduled_.end(), [&](const Scheduled& s) { return s.id == id; });
      if (it == scheduled_.end()) return;
      due = std::move(it->notification);
      scheduled_.erase(it);
    }
    presentLocalNotificationNow(std::move(*due));
  });
  scheduled_.push_back({id, std::move(notification), std::move(timer)});
}

std::vector<LocalNotification> Application::scheduledLocalNotifications() const {
  MutexLock lock(mutex_);
  std::vector<LocalNotification> out;
  for (const auto& s : scheduled_) out.push_back(s.notification);
  return out;
}

// Cancels the first scheduled notification equal to this one; the timer is invalidated after
// unlocking.
void Application::cancelLocalNotification(const LocalNotification& notification) {
  std::shared_ptr<Timer> timer;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(scheduled_.begin(), scheduled_.end(),
                           [&](const Scheduled& s) { return s.notification == notification; });
    if (it == scheduled_.end()) return;
    timer = std::move(it->timer);
    scheduled_.erase(it);
  }
  timer->invalidate();
}

void Application::cancelAllLocalNotifications() {
  std::vector<Scheduled> cancelled;
  {
    MutexLock lock(mutex_);
    // Swapping empties the schedule in one step under the lock; timers are invalidated afterwards.
    cancelled.swap(scheduled_);
  }
  for (auto& s : cancelled) s.timer->invalidate();
}

std::vector<LocalNotification> Application::deliveredLocalNotifications() const {
  MutexLock lock(mutex_);
  return delivered_;
}

std::vector<LocalNotification> Application::presentedLocalNotifications() const {
  MutexLock lock(mutex_);
  return presented_;
}

int Application::applicationIconBadgeNumber() const {
  MutexLock lock(mutex_);
  return badge_;
}

void Application::setApplicationIconBadgeNumber(int number) {
  MutexLock lock(mutex_);
  badge_ = number;
}

// --- Remote notifications

void Application::registerForRemoteNotificationTypes(RemoteNotificationTypes types) {
  {
    MutexLock lock(mutex_);
    remoteTypes_ = types;
  }
  // The answer comes on a later turn and reads the token then: a token set before that turn gives
  // success, no token gives RemoteNotificationsUnavailable.
  RunLoop::main()->post([this] {
    std::optional<Bytes> token;
    {
      MutexLock lock(mutex_);
      token = deviceToken_;
    }
    auto d = delegate();
    if (!d) return;
    if (token) {
      d->didRegisterForRemoteNotificationsWithDeviceToken(*this, *token);
    } else {
      d->didFailToRegisterForRemoteNotificationsWithError(
          *this, Error(kApplicationErrorDomain, static_cast<long>(ApplicationError::RemoteNotificationsUnavailable),
                       Dictionary{{kLocalizedDescriptionKey, "remote notifications are not available"}}));
    }
  });
}

RemoteNotificationTypes Application::enabledRemoteNotificationTypes() const {
  MutexLock lock(mutex_);
  return remoteTypes_;
}

void Application::setRemoteNotificationDeviceToken(std::optional<Bytes> token) {
  MutexLock lock(mutex_);
  deviceToken_ = std::move(token);
}

// --- Background tasks

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expiryHandler) {
  MutexLock lock(mutex_);
  // Identifiers come from a counter and are never reused within the process.
  const BackgroundTaskIdentifier id = nextTaskId_++;
  tasks_.emplace(id, BackgroundTask{std::move(expiryHandler)});
  return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::function<void()> dropped;  // destroyed outside the lock
  // Declared before the lock, so the dropped handler is destroyed after the lock is released.
  MutexLock lock(mutex_);
  auto it = tasks_.find(identifier);
  if (it == tasks_.end()) return;
  dropped = std::move(it->second.expiryHandler);
  tasks_.erase(it);
}

void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    MutexLock lock(mutex_);
    for (auto& [id, task] : tasks_)
      if (task.expiryHandler) handlers.push_back(std::exchange(task.expiryHandler, nullptr));
  }
  for (auto& handler : handlers) handler();
}

std::size_t Application::backgroundTaskCount() const {
  MutexLock lock(mutex_);
  return tasks_.size();
}

Duration Application::remainingLocked(MonoTime now) const {
  // Outside Background the time is unlimited; in Background it is the allowance less time spent
  // there, floored at zero: 10 s allowed and 4 s passed gives 6 s, and after 12 s it gives 0.
  if (state_ != ApplicationState::Background) return Duration(std::numeric_limits<double>::max());
  return std::max(Duration(0), allowance_ - (now - backgroundSince_));
}

Duration Application::backgroundTimeRemaining() const {
  const MonoTime now = Clock::current()->monotonicNow();
  MutexLock lock(mutex_);
  return remainingLocked(now);
}

void Application::setBackgroundTimeRemaining(Duration remaining) {
  bool inBackground;
  {
    MutexLock lock(mutex_);
    allowance_ = std::max(Duration(0), remaining);
    inBackground = state_ == ApplicationState::Background;
    // The new amount counts from now, and the expiry timer is armed again for it.
    if (inBackground) backgroundSince_ = Clock::current()->monotonicNow();
  }
  if (inBackground) armExpiryTimer();
}

void Application::armExpiryTimer() {
  Duration remaining;
  {
    MutexLock lock(mutex_);
    remaining = remainingLocked(Clock::current()->monotonicNow());
  }
  // Fires when the time runs out and expires tasks only if still in Background.
  auto timer = RunLoop::main()->schedule(remaining, [this] {
    {
      MutexLock lock(mutex_);
      if (state_ != ApplicationState::Background) return;
    }
    expireBackgroundTasks();
  });
  std::shared_ptr<Timer> old;
  {
    MutexLock lock(mutex_);
    // The new timer replaces any old one, which is invalidated after unlocking.
    old = std::exchange(expiryTimer_, std::move(timer));
  }
  if (old) old->invalidate();
}

// --- Opened URLs and interface state

namespace {

// Schemes the system's own applications take on every device.
bool isSystemUrlScheme(const std::string& lowerScheme) {
  return lowerScheme == "http" || lowerScheme == "https" || lowerScheme == "mailto" || lowerScheme == "tel" ||
         lowerScheme == "sms";
}

}  // namespace

bool Application::openURL(const std::string& url) {
  auto parsed = Url::parse(url);
  // A URL that does not parse or has no scheme is refused and not recorded.
  if (!parsed || parsed->scheme().empty()) return false;
  const std::string scheme = toLowerAscii(parsed->scheme());
  bool handled = false;
  {
    MutexLock lock(mutex_);
    // Every parsed URL is recorded, whether or not anything takes it.
    opened_.push_back(url);
    handled = schemeHandlers_.count(scheme) != 0;
  }
  // The other application runs after this call, as it would after the
  // switch; it is looked up again then, in case it was uninstalled.
  if (handled) {
    RunLoop::main()->post([this, target = *parsed] {
      UrlSchemeHandler handler;
      {
        MutexLock lock(mutex_);
        auto found = schemeHandlers_.find(toLowerAscii(target.scheme()));
        if (found != schemeHandlers_.end()) handler = found->second;
      }
      if (handler) handler(*this, target);
    });
  }
  // True for a registered scheme or one of the system's, even though only registered schemes get a
  // handler call.
  return handled || isSystemUrlScheme(scheme);
}

bool Application::canOpenURL(const std::string& url) const {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme().empty()) return false;
  const std::string scheme = toLowerAscii(parsed->scheme());
  MutexLock lock(mutex_);
  return schemeHandlers_.count(scheme) != 0 || isSystemUrlScheme(scheme);
}

void Application::setUrlSchemeHandler(const std::string& scheme, UrlSchemeHandler handler) {
  MutexLock lock(mutex_);
  // An empty handler unregisters; schemes are stored lowercase, so "HTTP" and "http" share one
  // entry.
  if (handler) {
    schemeHandlers_[toLowerAscii(scheme)] = std::move(handler);
  } else {
    schemeHandlers_.erase(toLowerAscii(scheme));
  }
}

std::vector<std::string> Application::openedURLs() const {
  MutexLock lock(mutex_);
  return opened_;
}

bool Application::isIdleTimerDisabled() const {
  MutexLock lock(mutex_);
  return idleTimerDisabled_;
}

void Application::setIdleTimerDisabled(bool disabled) {
  MutexLock lock(mutex_);
  idleTimerDisabled_ = disabled;
}

bool Application::isNetworkActivityIndicatorVisible() const {
  MutexLock lock(mutex_);
  return networkActivityVisible_;
}

void Application::setNetworkActivityIndicatorVisible(bool visible) {
  MutexLock lock(mutex_);
  networkActivityVisible_ = visible;
}

bool Application::isStatusBarHidden() const {
  MutexLock lock(mutex_);
  return statusBarHidden_;
}

void Application::setStatusBarHidden(bool hidden) {
  MutexLock lock(mutex_);
  statusBarHidden_ = hidden;
}

InterfaceOrientation Application::statusBarOrientation() const {
  MutexLock lock(mutex_);
  return statusBarOrientation_;
}

void Application::setStatusBarOrientation(InterfaceOrientation orientation) {
  // An unchanged orientation posts nothing; the will notification comes before the change and did
  // after, both carrying the orientation as an integer.
  if (statusBarOrientation() == orientation) return;
  post(kApplicationWillChangeStatusBarOrientationNotification, *this, static_cast<std::int64_t>(orientation));
  {
    MutexLock lock(mutex_);
    statusBarOrientation_ = orientation;
  }
  post(kApplicationDidChangeStatusBarOrientationNotification, *this, static_cast<std::int64_t>(orientation));
}

Rect Application::statusBarFrame() const {
  const Rect screen = Screen::main().bounds();
  MutexLock lock(mutex_);
  if (statusBarHidden_) return {};
  // In landscape the bar spans the screen's height.
  const double width = isLandscape(statusBarOrientation_) ? screen.size.height : screen.size.width;
  return {0, 0, width, kStatusBarHeight};
}

// --- Windows

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  {
    MutexLock lock(mutex_);
    for (const auto& w : windows_)
      if (auto strong = w.lock()) out.push_back(std::move(strong));
  }
  // Lowest level first; the stable sort keeps windows of equal level in the order they were shown.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->windowLevel() < b->windowLevel(); });
  return out;
}

std::shared_ptr<Window> Application::keyWindow() const {
  MutexLock lock(mutex_);
  return keyWindow_.lock();
}

void Application::windowShown(const std::shared_ptr<Window>& window) {
  MutexLock lock(mutex_);
  // Drops dead entries and any earlier entry for this window, so a window shown again moves to the
  // end.
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const auto& w) { return w.expired() || w.lock() == window; }),
                 windows_.end());
  windows_.push_back(window);
}

void Application::windowHidden(const Window* window) {
  MutexLock lock(mutex_);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const auto& w) {
                                  auto strong = w.lock();
                                  return !strong || strong.get() == window;
                                }),
                 windows_.end());
  auto key = keyWindow_.lock();
  if (!key || key.get() == window) {
    // The key window passes to the highest visible window left.
    keyWindow_.reset();
    double level = -1e300;
    for (const auto& w : windows_)
      if (auto strong = w.lock(); strong && strong->windowLevel() >= level) {
        level = strong->windowLevel();
        keyWindow_ = strong;
      }
  }
}

void Application::makeKey(const std::shared_ptr<Window>& window) {
  MutexLock lock(mutex_);
  keyWindow_ = window;
}

int applicationMain(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options) {
  Application& app = Application::sharedApplication();
  // Set before launching, so a terminate during launch also stops the loop; the loop only runs if
  // the application is still launched afterwards.
  mainLoopRunning = true;
  app.launch(delegate, options);
  if (app.isLaunched()) RunLoop::main()->run();
  mainLoopRunning = false;
  return 0;
}

}  // namespace platform
