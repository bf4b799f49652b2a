/*
 * Runs the version check on the main run loop and answers a required update with one alert. run()
 * posts runUpdate there without waiting. runUpdate keeps the task manager in a field that also
 * marks a check as under way, and the finish callback empties it. The alert object is created on
 * first need and reused after that.
 */
#include "transfer/launch/ClientVersionChecker.h"

#include "data/files/Utils.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

std::shared_ptr<ClientVersionChecker> ClientVersionChecker::sharedInstance() {
  static PerSandbox<ClientVersionChecker> shared;
  return shared.instance();
}

void ClientVersionChecker::run() {
  platform::performOn(
      *platform::RunLoop::main(),
      platform::bindWeak(shared_from_this(), [](ClientVersionChecker& checker) { checker.runUpdate(); }),
      platform::Wait::No);
}

void ClientVersionChecker::runUpdate() {
  // A non-null manager means a check is under way, so a second run() before it finishes does
  // nothing.
  if (updateDeviceTaskManager_) return;
  updateDeviceTaskManager_ = UpdateDeviceTaskManager::create(weak_from_this());
  // Kept by the field first: a check that cannot start finishes inside run().
  auto manager = updateDeviceTaskManager_;
  manager->run();
}

void ClientVersionChecker::updateDeviceTaskManagerOnNeedUpdate() { showNeedVersionUpdateAlert(); }

void ClientVersionChecker::updateDeviceTaskManagerOnAuthenticationError() {}

// Moving out of the field makes updateDeviceTaskManager() null at once, so the next run() starts a
// new check.
void ClientVersionChecker::updateDeviceTaskManagerDidFinish() {
  // The manager's task is still inside this report.
  releaseOnNextTurn(std::move(updateDeviceTaskManager_));
}

void ClientVersionChecker::showNeedVersionUpdateAlert() {
  platform::checkMainThread("ClientVersionChecker::showNeedVersionUpdateAlert");
  if (!versionUpdateAlert_)
    versionUpdateAlert_ = std::make_shared<platform::AlertView>(
        platform::localized("altdlg_version_update_title"), platform::localized("altdlg_version_update_message"),
        weak_from_this(), platform::localized("btn_confirm"));
  // While the alert is visible, repeated required-update answers do not show it again.
  if (!versionUpdateAlert_->isVisible()) versionUpdateAlert_->show();
}

// The button index is ignored; the alert has just one button.
void ClientVersionChecker::clickedButtonAtIndex(platform::AlertView&, int) { Utils::goToAppStore(); }

}  // namespace fv
