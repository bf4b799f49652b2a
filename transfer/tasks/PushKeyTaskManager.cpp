#include "transfer/tasks/PushKeyTaskManager.h"

#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

std::shared_ptr<PushKeyTaskManager> PushKeyTaskManager::sharedInstance() {
  static PerSandbox<PushKeyTaskManager> shared;
  return shared.instance();
}

void PushKeyTaskManager::runWithKey(const std::string& key, const std::string& deviceId, platform::Bytes sealed) {
  auto container = PushKeyTaskContainer::create(key, deviceId, weak_from_this(), std::move(sealed));
  pushKeyTaskContainerList_.add(container);
  // Outside the list's lock: a push that cannot start finishes, and leaves
  // the list, inside run().
  platform::performOn(*platform::RunLoop::main(), [container] { container->run(); }, platform::Wait::No);
}

void PushKeyTaskManager::pushKeyTaskContainerOnFail() {
  // Not from inside the task's report: the alert waits for the next turn.
  platform::RunLoop::main()->post(
      platform::bindWeak(shared_from_this(), [](PushKeyTaskManager& manager) { manager.showPushkeyFailAlertDlg(); }));
}

void PushKeyTaskManager::pushKeyTaskContainerDidFinish(PushKeyTaskContainer& container) {
  // The container's task is still inside this report.
  releaseOnNextTurn(pushKeyTaskContainerList_.remove(container));
}

void PushKeyTaskManager::showPushkeyFailAlertDlg() {
  platform::checkMainThread("PushKeyTaskManager::showPushkeyFailAlertDlg");
  if (!failAlert_)
    failAlert_ = std::make_shared<platform::AlertView>("", platform::localized("failed_send_key_to"),
                                                       std::weak_ptr<platform::AlertViewDelegate>(),
                                                       platform::localized("btn_confirm"));
  if (!failAlert_->isVisible()) failAlert_->show();
}

}  // namespace fv
