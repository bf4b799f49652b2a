#include "transfer/tasks/UpdateDeviceTaskManager.h"

#include <cassert>

#include "data/prefs/PrefValue.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

void UpdateDeviceTaskManager::run() {
  assert(platform::RunLoop::main()->isCurrent() && "the device update runs on the main thread");
  forgetError();
  // A finished task may still be inside its report (run again from a
  // delegate message); one still running goes now, without a report.
  if (updateDeviceTask_ && updateDeviceTask_->isFinished()) releaseOnNextTurn(std::move(updateDeviceTask_));
  updateDeviceTask_ = BaseTask::create<UpdateDeviceTask>(weak_from_this());
  updateDeviceTask_->setOptionValues(std::make_shared<PrefValue>());
  updateDeviceTask_->run();
}

void UpdateDeviceTaskManager::taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) {
  auto listener = delegate_.lock();
  if (!listener) return;
  if (detailedState == DetailedState::FinishedSuccess)
    listener->updateDeviceTaskManagerOnSuccess();
  else if (error == DetailedState::ErrorServerAuthentication)
    listener->updateDeviceTaskManagerOnAuthenticationError();
  else if (error == DetailedState::ErrorNeedUpdate)
    listener->updateDeviceTaskManagerOnNeedUpdate();
  listener->updateDeviceTaskManagerDidFinish();
}

}  // namespace fv
