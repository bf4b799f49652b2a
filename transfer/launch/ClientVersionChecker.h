#pragma once
// ClientVersionChecker asks the key server whether this build of the
// application may still be used (a device update, UpdateDeviceTaskManager)
// and, when the server requires an update, shows an alert whose one button
// opens the application's store page. One check at a time: run() while a
// check is under way does nothing, and the next run() after it has finished
// starts a new one. A failed check shows nothing.
//
// Main thread: run() may be called from any thread and goes there; the
// check's answers, the alert and its button come there. The alert is made
// once and shown only when it is not up already.
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/tasks/UpdateDeviceTaskManager.h"

namespace fv {

class ClientVersionChecker : public UpdateDeviceTaskManagerDelegate,
                             public platform::AlertViewDelegate,
                             public std::enable_shared_from_this<ClientVersionChecker> {
 public:
  static std::shared_ptr<ClientVersionChecker> sharedInstance();

  ClientVersionChecker(const ClientVersionChecker&) = delete;
  ClientVersionChecker& operator=(const ClientVersionChecker&) = delete;

  // Starts a check unless one is under way.
  void run();

  // Main thread only: the check under way (null when idle) and the update
  // alert (null until first shown).
  std::shared_ptr<UpdateDeviceTaskManager> updateDeviceTaskManager() const { return updateDeviceTaskManager_; }
  std::shared_ptr<platform::AlertView> versionUpdateAlert() const { return versionUpdateAlert_; }

  void updateDeviceTaskManagerOnNeedUpdate() override;
  void updateDeviceTaskManagerOnAuthenticationError() override;
  void updateDeviceTaskManagerDidFinish() override;

  // Any button: the store page.
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

 private:
  friend class PerSandbox<ClientVersionChecker>;
  ClientVersionChecker() = default;

  void runUpdate();
  void showNeedVersionUpdateAlert();

  // Main thread only.
  std::shared_ptr<UpdateDeviceTaskManager> updateDeviceTaskManager_;
  std::shared_ptr<platform::AlertView> versionUpdateAlert_;
};

}  // namespace fv
