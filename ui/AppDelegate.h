#pragma once
// AppDelegate is the application's delegate: it builds the window and the
// navigation stack on the root screen, owns the one transfer session of
// the process, routes every URL handed to the application, turns push
// registration into a push id, offers keys that arrive by notification, and
// cancels or fails a transfer left running in the background in order.
//
// Threads: every message arrives on the main thread, except the background
// watcher, which runs on a global queue and only reads the session and the
// background task; whatever it decides is done on the main loop, where the
// session is checked again. Each watcher ends with the background task it
// was started for. Make it with std::make_shared (it hands itself out as a
// delegate).

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/ui/views/Application.h"
#include "transfer/push/KeyReceiveByLocalNotification.h"
#include "transfer/push/STDDPushKey.h"
#include "ui/send/DeviceKeyAlert.h"
#include "transfer/session/TransferManager.h"
#include "ui/frame/AppServices.h"
#include "ui/frame/BaseController.h"
#include "ui/frame/LaterScreens.h"

namespace platform {
class NavigationController;
class Window;
}  // namespace platform

namespace fv {

class AppDelegate : public platform::ApplicationDelegate,
                    public TransferSessionOwner,
                    public KeyReceiveByLocalNotificationDelegate,
                    public AppServices,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  // Nearby presence is announced again this long after a registration or a
  // return to the foreground.
  static constexpr platform::Duration kPublishNearbyDelay{3.0};
  // The watcher looks at the background time this often...
  static constexpr platform::Duration kWatchInterval{2.0};
  // ...and cancels a running transfer once less than this is left.
  static constexpr platform::Duration kCancelBelow{5.0};
  static constexpr platform::RemoteNotificationTypes kRemoteNotificationTypes = 7;

  AppDelegate();
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // --- The application's messages
  bool didFinishLaunchingWithOptions(platform::Application&, const platform::LaunchOptions&) override;
  void applicationWillResignActive(platform::Application&) override {}
  void applicationDidEnterBackground(platform::Application&) override;
  void applicationWillEnterForeground(platform::Application&) override;
  void applicationDidBecomeActive(platform::Application&) override;
  void applicationWillTerminate(platform::Application&) override;
  bool openURL(platform::Application&, const platform::Url&, const std::string& sourceApplication,
               const platform::Value& annotation) override;
  void didRegisterForRemoteNotificationsWithDeviceToken(platform::Application&, const platform::Bytes&) override;
  void didFailToRegisterForRemoteNotificationsWithError(platform::Application&, const platform::Error&) override;
  void didReceiveRemoteNotification(platform::Application&, const platform::Dictionary&) override;
  void didReceiveLocalNotification(platform::Application&, const platform::LocalNotification&) override;
  // A key offer's Receive chosen on the notification itself: the key is
  // received as the offer's own Receive does, and the question about it in
  // the window goes, so that nobody is asked twice. An offer already
  // answered in the window (received or ignored) is left as answered.
  void handleActionForLocalNotification(platform::Application&, const platform::LocalNotification&) override;

  // Hands a push payload to the key receiver.
  virtual void didReceiveRemoteNotification(const platform::Dictionary& payload);
  void KeyReceiveByLocalNotificationDelegateOnComplete(KeyReceiveByLocalNotification& receiver,
                                                       const std::optional<std::string>& key) override;
  // Pushes a key to a device found nearby (the send screen asks). The
  // session's encrypted key goes with its link secret sealed to the
  // device's public key, checked against the pin first; a changed key, or
  // a device that cannot open it, pushes nothing and shows why
  // (deviceKeyAlert(), whose Accept pins a changed key and pushes).
  void pushKey(const std::string& key, const DetectPeerDeviceInfo& device) override;
  // Why the last encrypted key was not pushed; null before. Main thread.
  const std::shared_ptr<DeviceKeyAlert>& deviceKeyAlert() const { return deviceKeyAlert_; }
  virtual void publishNearby();
  virtual void closeNearby();

  // --- Properties
  const std::shared_ptr<platform::Window>& window() const { return window_; }
  const std::shared_ptr<platform::NavigationController>& naviController() const { return naviController_; }
  std::shared_ptr<TransferManager> transferManager() const override { return std::atomic_load(&transferManager_); }
  platform::BackgroundTaskIdentifier bgTask() const { return bgTask_.load(); }
  const std::shared_ptr<SocialSession>& pzSession() const override { return pzSession_; }

  // Background watchers whose thread has not returned yet, in the process.
  static int runningBackgroundWatchers();
  // How many times watchers have looked at the time left, all together.
  static int backgroundWatcherChecks();

  // The application's delegate, when it is an AppDelegate.
  static std::shared_ptr<AppDelegate> current();

 private:
  struct BackgroundWatch;

  // Offers answered in the window are remembered by key, this many at most.
  static constexpr std::size_t kAnsweredOffersKept = 32;

  void afterRegistration();
  // Hands "ferrovanekey://KEY" to the top screen, which starts the receive.
  void receiveKey(const std::string& key);
  void publishNearbyLater();
  std::shared_ptr<BaseController> topScreen() const;
  // Watches the current stay in the background until its task ends.
  void startBackgroundWatcher();
  // Ends the background task (and its watcher) when one is running.
  void endBackgroundTask();
  // Ends the watcher, if any, and waits for its thread to return.
  void endBackgroundWatcher();

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::NavigationController> naviController_;
  std::shared_ptr<TransferManager> transferManager_;  // atomic access
  std::atomic<platform::BackgroundTaskIdentifier> bgTask_{platform::kBackgroundTaskInvalid};
  std::shared_ptr<SocialSession> pzSession_;
  std::unique_ptr<STDDPushKey> pushKey_;
  std::shared_ptr<DeviceKeyAlert> deviceKeyAlert_;
  void pushCheckedKey(const std::string& key, const DetectPeerDeviceInfo& device, NewDeviceKey newKey);
  std::set<std::shared_ptr<KeyReceiveByLocalNotification>> keyReceivers_;
  std::deque<std::string> answeredOffers_;  // keys, oldest first
  std::shared_ptr<BackgroundWatch> watch_;
  std::thread watcher_;  // main thread only, as watch_
};

}  // namespace fv
