/*
 * Keeps this device announced to, or withdrawn from, the key server by replacing a single task on
 * each call and arming a repeating timer for the same event. When the task reports its end the
 * timer is stopped, and it is armed again only after a successful publish. The next publish
 * therefore counts from the answer: called at 0 s, answered at 10 s, repeated at 310 s.
 */
#include "transfer/nearby/NearbyTaskManager.h"

#include <cassert>

#include "data/prefs/PrefValue.h"
#include "engine/CloseNearbyTask.h"
#include "engine/PublishNearbyTask.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Weak.h"

namespace fv {

std::shared_ptr<NearbyTaskManager> NearbyTaskManager::sharedInstance() {
  static PerSandbox<NearbyTaskManager> shared;
  return shared.instance();
}

NearbyTaskManager::~NearbyTaskManager() {
  // The loop keeps a timer until it is invalidated; the task is dropped
  // (its request with it) without a report.
  if (timer_) timer_->invalidate();
}

void NearbyTaskManager::publish() { start(NearbyEvent::Publish); }

void NearbyTaskManager::close() { start(NearbyEvent::Close); }

void NearbyTaskManager::start(NearbyEvent event) {
  assert(platform::RunLoop::main()->isCurrent() && "nearby presence is kept from the main thread");
  platform::MutexLock lock(mutex_);
  lastEvent_ = event;
  // Armed before the old task is cancelled. If that cancel reports the old task's end inside this
  // call, onNotify takes the recursive lock and stops this timer again.
  scheduleTimer(event);
  if (nearbyTask_) nearbyTask_->cancel();
  // The cancelled task has returned from cancel(): it may go now.
  if (event == NearbyEvent::Publish)
    nearbyTask_ = BaseTask::create<PublishNearbyTask>(weak_from_this());
  else
    nearbyTask_ = BaseTask::create<CloseNearbyTask>(weak_from_this());
  nearbyTask_->setOptionValues(std::make_shared<PrefValue>());
  nearbyTask_->run();
}

NearbyEvent NearbyTaskManager::lastEvent() const {
  platform::MutexLock lock(mutex_);
  return lastEvent_;
}

std::shared_ptr<KeyServerTask> NearbyTaskManager::nearbyTask() const {
  platform::MutexLock lock(mutex_);
  return nearbyTask_;
}

std::shared_ptr<platform::Timer> NearbyTaskManager::timer() const {
  platform::MutexLock lock(mutex_);
  return timer_;
}

void NearbyTaskManager::onNotify(TaskState state, DetailedState detailedState, const platform::Value&) {
  // Only the end matters; earlier states leave the timer running.
  if (state != TaskState::Finished) return;
  platform::MutexLock lock(mutex_);
  stopTimer();
  // A failed publish or any finished close leaves no timer, so neither one repeats.
  if (detailedState == DetailedState::FinishedSuccess && lastEvent_ == NearbyEvent::Publish)
    scheduleTimer(NearbyEvent::Publish);
}

void NearbyTaskManager::scheduleTimer(NearbyEvent event) {
  stopTimer();
  timer_ = platform::RunLoop::current()->scheduleRepeating(
      platform::Duration(kRepeatInterval), platform::bindWeak(shared_from_this(), [event](NearbyTaskManager& manager) {
        if (event == NearbyEvent::Publish)
          manager.publish();
        else
          manager.close();
      }));
}

void NearbyTaskManager::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
}

}  // namespace fv
