#include "ui/AppDelegate.h"

#include <algorithm>
#include <mutex>

#include "analytics/StatusEvent.h"
#include "data/base/InternalStorageUtils.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefMakeDiscoverable.h"
#include "data/prefs/PrefManager.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Weak.h"
#include "platform/security/SecureMemory.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"
#include "transfer/launch/ClientVersionChecker.h"
#include "transfer/nearby/NearbyTaskManager.h"
#include "transfer/push/PushKeyReceive.h"
#include "transfer/push/PushKeyUserInfo.h"
#include "ui/ModeSelector.h"

namespace fv {

namespace {

void forceFailByType(TransferManager& session) {
  switch (session.type()) {
    case TransferMode::SendToDevices: session.forceFailUpload2Device(); break;
    case TransferMode::UploadToServer: session.forceFailUpload2Server(); break;
    case TransferMode::Receive: session.forceFailDownload(); break;
    default: break;
  }
}

void cancelByType(TransferManager& session) {
  switch (session.type()) {
    case TransferMode::SendToDevices: session.cancelUpload2Device(); break;
    case TransferMode::UploadToServer: session.cancelUpload2Server(); break;
    case TransferMode::Receive: session.cancelDownload(); break;
    default: break;
  }
}

std::atomic<int> backgroundWatchersRunning{0};
std::atomic<int> backgroundWatcherChecksMade{0};

// Counts a watcher from its start until its thread returns.
struct WatcherCount {
  WatcherCount() { ++backgroundWatchersRunning; }
  ~WatcherCount() { --backgroundWatchersRunning; }
  WatcherCount(const WatcherCount&) = delete;
  WatcherCount& operator=(const WatcherCount&) = delete;
};

}  // namespace

int AppDelegate::runningBackgroundWatchers() { return backgroundWatchersRunning.load(); }
int AppDelegate::backgroundWatcherChecks() { return backgroundWatcherChecksMade.load(); }

// One stay in the background as its watcher sees it: `ended` once the
// background task it was started for has ended.
struct AppDelegate::BackgroundWatch {
  platform::Mutex mutex;
  platform::Condition changed;
  bool ended GUARDED_BY(mutex) = false;

  void end() {
    {
      platform::MutexLock lock(mutex);
      ended = true;
    }
    changed.notifyAll();
  }
  bool hasEnded() {
    platform::MutexLock lock(mutex);
    return ended;
  }
};

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() { endBackgroundWatcher(); }

void AppDelegate::endBackgroundWatcher() {
  if (watch_) {
    watch_->end();
    watch_.reset();
  }
  // An ended watcher returns at once: it only posts to the main thread and
  // waits on its own condition, so joining it here cannot wait on this thread.
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<AppDelegate> AppDelegate::current() {
  return std::dynamic_pointer_cast<AppDelegate>(platform::Application::sharedApplication().delegate());
}

// --- Launch

bool AppDelegate::didFinishLaunchingWithOptions(platform::Application& application,
                                                const platform::LaunchOptions& options) {
  if (options.remoteNotification) didReceiveRemoteNotification(application, *options.remoteNotification);
  StatusEvent::sharedInstance().applicationDidFinishLaunchingWithOptions();
  window_ = std::make_shared<platform::Window>(platform::Screen::main().bounds());
  naviController_ = std::make_shared<platform::NavigationController>();
  if (SocialSeams::shared().startKeepAlive) SocialSeams::shared().startKeepAlive();
  std::atomic_store(&transferManager_, TransferManager::create());
  naviController_->pushViewController(std::make_shared<ModeSelector>(), false);
  window_->setRootViewController(naviController_);
  Utils::createDirectoryByPath(PrefManager::getDownloadPath());
  Utils::createDirectoryByPath(InternalStorageUtils::getThumbCacheDirectory());
  pzSession_ = SocialSeams::shared().makeSession({"status_update", "read_friendlists"});
  application.registerForRemoteNotificationTypes(kRemoteNotificationTypes);
  if (SocialSeams::shared().loadProfilePictureView) SocialSeams::shared().loadProfilePictureView();
  window_->makeKeyAndVisible();
  return true;
}

// --- Push registration

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(platform::Application&,
                                                                   const platform::Bytes& token) {
  // The token's own length is written: a token of another size than the
  // usual 32 bytes is neither cut nor read past its end.
  if (!token.empty()) PrefDeviceInfo::sharedInstance()->setPushId(OptionalText(platform::hexEncode(token)));
  afterRegistration();
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(platform::Application&, const platform::Error&) {
  afterRegistration();
}

void AppDelegate::afterRegistration() {
  ClientVersionChecker::sharedInstance()->run();
  if (PrefMakeDiscoverable::sharedInstance()->isEnable()) publishNearbyLater();
}

void AppDelegate::publishNearbyLater() {
  platform::RunLoop::main()->schedule(kPublishNearbyDelay,
                                      platform::bindWeak(shared_from_this(), [](AppDelegate& self) {
                                        // Switched off in the meantime: the close
                                        // has been sent and must stay the last word.
                                        if (PrefMakeDiscoverable::sharedInstance()->isEnable()) self.publishNearby();
                                      }));
}

void AppDelegate::publishNearby() { NearbyTaskManager::sharedInstance()->publish(); }

void AppDelegate::closeNearby() { NearbyTaskManager::sharedInstance()->close(); }

// --- URLs and notifications

std::shared_ptr<BaseController> AppDelegate::topScreen() const {
  return naviController_ ? std::dynamic_pointer_cast<BaseController>(naviController_->topViewController()) : nullptr;
}

bool AppDelegate::openURL(platform::Application&, const platform::Url& url, const std::string& sourceApplication,
                          const platform::Value&) {
  const std::string appID = pzSession_ ? pzSession_->appID() : std::string();
  if (!appID.empty() && url.scheme() == "pz" + appID) {
    if (url.host() == "authorize") return SocialSeams::shared().active()->handleOpenURL(url, sourceApplication);
    return pzSession_->handleOpenURL(url, sourceApplication);
  }
  if (url.isFileUrl() || url.scheme() == "ferrovane") {
    auto top = topScreen();
    return top && top->receivedContent(url);
  }
  return false;
}

void AppDelegate::didReceiveRemoteNotification(platform::Application&, const platform::Dictionary& payload) {
  didReceiveRemoteNotification(payload);
}

void AppDelegate::didReceiveRemoteNotification(const platform::Dictionary& payload) {
  PushKeyReceive::sharedInstance()->onReceive(payload);
}

void AppDelegate::didReceiveLocalNotification(platform::Application&, const platform::LocalNotification& notification) {
  if (!notification.userInfo.find("akey")) return;
  auto receiver = KeyReceiveByLocalNotification::create(
      std::weak_ptr<KeyReceiveByLocalNotificationDelegate>(shared_from_this()));
  keyReceivers_.insert(receiver);
  if (!receiver->onReceive(notification.userInfo)) keyReceivers_.erase(receiver);
}

void AppDelegate::KeyReceiveByLocalNotificationDelegateOnComplete(KeyReceiveByLocalNotification& receiver,
                                                                  const std::optional<std::string>& key) {
  if (key) receiveKey(*key);
  if (answeredOffers_.size() >= kAnsweredOffersKept) answeredOffers_.pop_front();
  answeredOffers_.push_back(receiver.mKey());
  for (auto it = keyReceivers_.begin(); it != keyReceivers_.end(); ++it)
    if (it->get() == &receiver) {
      keyReceivers_.erase(it);
      break;
    }
}

void AppDelegate::receiveKey(const std::string& key) {
  // An encrypted key's secret came sealed with its push (or with a link
  // handed in): it goes to the session apart from the key, never into the
  // text the screens pass on, and the receive of the key takes it there.
  if (auto secret = PushKeyReceive::sharedInstance()->takeLinkSecret(key))
    if (auto session = transferManager()) session->holdHandedSecret(key, std::move(*secret));
  if (auto url = platform::Url::parse(platform::format("ferrovanekey://%@", key)))
    if (auto top = topScreen()) top->receivedContent(*url);
}

void AppDelegate::handleActionForLocalNotification(platform::Application&,
                                                   const platform::LocalNotification& notification) {
  // Read as strictly as an opened offer: the notification may be anyone's.
  const auto offer = PushKeyUserInfo::fromDictionary(notification.userInfo);
  if (!offer || offer->key.empty()) return;
  std::vector<std::shared_ptr<KeyReceiveByLocalNotification>> asking;
  for (const auto& receiver : keyReceivers_)
    if (receiver->mKey() == offer->key) asking.push_back(receiver);
  if (!asking.empty()) {
    // The first question is answered with Receive; any other about the
    // same key (offered twice) goes unanswered.
    asking.front()->receiveWithoutAsking();
    for (std::size_t i = 1; i < asking.size(); ++i) {
      asking[i]->withdraw();
      keyReceivers_.erase(asking[i]);
    }
    return;
  }
  if (std::find(answeredOffers_.begin(), answeredOffers_.end(), offer->key) != answeredOffers_.end()) return;
  // Never asked in the window (it was not active): received as asked.
  receiveKey(offer->key);
}

void AppDelegate::pushKey(const std::string& key, const DetectPeerDeviceInfo& device) {
  pushCheckedKey(key, device, NewDeviceKey::Refuse);
}

void AppDelegate::pushCheckedKey(const std::string& key, const DetectPeerDeviceInfo& device, NewDeviceKey newKey) {
  // The session's own key only is sealed: its secret is the one its link carries.
  std::optional<e2e::Secret> linkSecret;
  if (auto session = transferManager(); session && session->key() == OptionalText(key))
    linkSecret = session->linkSecret();
  readySealedPush(device, key, std::move(linkSecret), newKey,
                  [weak = weak_from_this(), key, device](SealedPush push) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (push.pushes()) {
                      if (!self->pushKey_) self->pushKey_ = std::make_unique<STDDPushKey>();
                      self->pushKey_->runWithKey(key, device, std::move(push.sealed));
                      return;
                    }
                    self->deviceKeyAlert_ = DeviceKeyAlert::show(
                        keySenderText(device.profileName(), device.deviceName(), kUnknownPushTargetText), push,
                        [weak, key, device] {
                          if (auto self = weak.lock()) self->pushCheckedKey(key, device, NewDeviceKey::Accept);
                        });
                  });
}

// --- Background and foreground

void AppDelegate::applicationDidEnterBackground(platform::Application& application) {
  auto session = transferManager();
  if (session && !session->isFinished()) {
    switch (session->type()) {
      case TransferMode::SendToDevices:
      case TransferMode::UploadToServer:
        Utils::notifyLocalNotification(platform::localized("ntf_go_background_message_send"));
        break;
      case TransferMode::Receive:
        Utils::notifyLocalNotification(platform::localized("ntf_go_background_message_receive"));
        break;
      default: break;
    }
  }
  closeNearby();
  // A task of an earlier stay still running ends here with its watcher.
  endBackgroundTask();
  auto weakSelf = weak_from_this();
  const auto task = application.beginBackgroundTask([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto session = self->transferManager();
    if (session && !session->isFinished()) forceFailByType(*session);
    self->endBackgroundTask();
  });
  bgTask_ = task;
  if (session && session->type() != TransferMode::None) startBackgroundWatcher();
}

void AppDelegate::startBackgroundWatcher() {
  endBackgroundWatcher();
  auto watch = std::make_shared<BackgroundWatch>();
  watch_ = watch;
  std::weak_ptr<TransferManager> weakSession = transferManager();
  auto clock = platform::Clock::current();
  auto count = std::make_shared<WatcherCount>();
  // A thread of its own, not a worker of the shared pool: the pool may be
  // busy with long background work just when the time left runs short,
  // and the watcher is what cancels the transfer before the system ends it.
  watcher_ = std::thread([watch, weakSession, clock, count]() mutable {
    platform::Thread::setCurrentName("background.watcher");
    const auto counted = std::move(count);
    platform::MutexLock lock(watch->mutex);
    while (!watch->ended) {
      auto session = weakSession.lock();
      if (!session || session->type() == TransferMode::None) return;
      const bool tooLittleLeft = platform::Application::sharedApplication().backgroundTimeRemaining() < kCancelBelow;
      ++backgroundWatcherChecksMade;
      if (tooLittleLeft) {
        if (session->isFinished()) return;
        // The session belongs to the main thread: the cancel runs there,
        // and only if nothing changed meanwhile.
        platform::RunLoop::main()->post([watch, weakSession] {
          auto session = weakSession.lock();
          if (!watch->hasEnded() && session && !session->isFinished()) cancelByType(*session);
        });
        return;
      }
      session.reset();
      const platform::MonoTime until = clock->monotonicNow() + kWatchInterval;
      while (!watch->ended && watch->changed.waitUntil(watch->mutex, until, *clock)) {
      }
    }
  });
}

void AppDelegate::endBackgroundTask() {
  const auto task = bgTask_.exchange(platform::kBackgroundTaskInvalid);
  endBackgroundWatcher();
  if (task != platform::kBackgroundTaskInvalid) platform::Application::sharedApplication().endBackgroundTask(task);
}

void AppDelegate::applicationWillEnterForeground(platform::Application&) {
  endBackgroundTask();
  if (PrefMakeDiscoverable::sharedInstance()->isEnable()) publishNearbyLater();
}

void AppDelegate::applicationDidBecomeActive(platform::Application& application) {
  SocialSeams::shared().active()->handleDidBecomeActive();
  StatusEvent::sharedInstance().applicationDidBecomeActive(application);
}

void AppDelegate::applicationWillTerminate(platform::Application&) {
  SocialSeams::shared().active()->close();
  if (SocialSeams::shared().closeBasicInfoSession) SocialSeams::shared().closeBasicInfoSession();
  auto session = transferManager();
  if (session && !session->isFinished()) {
    // The transfer ends with the program, which is no failure to tell the
    // user about: the screens are no longer told, the history still is.
    session->setDelegate({});
    forceFailByType(*session);
  }
  if (pzSession_) pzSession_->close();
}

}  // namespace fv
