/*
 * Drives one friend-registration run through a single atomic run state. claimRun moves that state
 * out of idle in one compare-exchange, and startClaimed starts the matching query manager. Each
 * manager's completion callback advances the state only if it still holds the expected value
 * (search, then refresh, then idle) before it tells the delegate. The automatic entry point passes
 * only once per process, through an exchanged flag. It either shows the switch question on the
 * main thread or runs at once, and the answer writes the switch and runs on a detached thread. The
 * delegate pointer is read and written under a mutex because it is used from several threads.
 */
#include "transfer/friends/AddFriendAutomatically.h"

#include <thread>

#include "data/prefs/PrefFriends.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Thread.h"
#include "platform/ui/base/MainThread.h"

namespace fv {

std::shared_ptr<AddFriendAutomatically> AddFriendAutomatically::sharedInstance() {
  static PerSandbox<AddFriendAutomatically> shared;
  return shared.instance();
}

void AddFriendAutomatically::runAutomaticallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate) {
  setDelegate(std::move(delegate));
  // exchange(false) tests and clears the flag in one step, so only the first call of the process
  // goes on, even when calls race. The delegate is still set on every call.
  if (!enableRunAutomatically_.exchange(false)) return;
  if (PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister()) {
    auto self = shared_from_this();
    // Blocks until the question is shown. The captured strong self keeps the instance alive for
    // the queued block.
    platform::performOnMainThread([self] { self->showAlert(); }, platform::Wait::Yes);
  } else {
    runOnNewThread();
  }
}

void AddFriendAutomatically::runManuallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate) {
  setDelegate(std::move(delegate));
  runOnNewThread();
}

void AddFriendAutomatically::showAlert() {
  platform::checkMainThread("AddFriendAutomatically::showAlert");
  // Built once and reused on later shows. Its delegate is this object, held weakly. The cancel
  // button is btn_off at index 0 and the other is btn_on at index 1.
  if (!alert_)
    alert_ = std::make_shared<platform::AlertView>(
        platform::localized("friend_register_device_automatically_title"),
        platform::localized("friend_register_device_automatically_message"), weak_from_this(),
        platform::localized("btn_off"), std::vector<std::string>{platform::localized("btn_on")});
  alert_->show();
}

void AddFriendAutomatically::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  // Any index other than kButtonOn writes the switch off.
  PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(buttonIndex == kButtonOn);
  runOnNewThread();
}

void AddFriendAutomatically::run() {
  const int state = claimRun();
  if (state != kIdle) startClaimed(state);
}

int AddFriendAutomatically::claimRun() {
  // The switch is read at claim time, so a change made while a run is under way applies to the
  // next run.
  const int state = PrefFriends::sharedInstance()->isEnableAddFriendAutomatically() ? kAddingFriendList
                                                                                     : kUpdatingFriendInfo;
  int idle = kIdle;
  // Testing both flags and setting one is this one step.
  return runState_.compare_exchange_strong(idle, state) ? state : kIdle;
}

void AddFriendAutomatically::startClaimed(int state) {
  if (state == kAddingFriendList)
    QueryFriendTaskAddManager::sharedInstance()->runWithDelegate(
        std::weak_ptr<QueryFriendTaskAddManagerDelegate>(shared_from_this()));
  else
    startUpdateAllDeviceInfo();
}

void AddFriendAutomatically::hide() {
  // The delegate is cleared at once on the caller's thread, while the dismissal is queued to the
  // main thread without waiting, since alert_ is main-thread only.
  setDelegate({});
  auto self = shared_from_this();
  platform::performOnMainThread(
      [self] {
        // Not an answer: the delegate of the alert hears no click.
        if (self->alert_) self->alert_->dismissWithClickedButtonIndex(kButtonOff, false);
      },
      platform::Wait::No);
}

void AddFriendAutomatically::queryFriendTaskAddManagerOnCompleted() {
  int adding = kAddingFriendList;
  // Only leaves the search state; a stray or repeated completion is ignored. The state moves to
  // refresh before the refresh starts, so the refresh's own completion finds the state it expects.
  if (!runState_.compare_exchange_strong(adding, kUpdatingFriendInfo)) return;
  startUpdateAllDeviceInfo();
  // The refresh is already started when the delegate hears that the search ended.
  if (auto listener = delegate()) listener->addFriendAutomaticallyOnAddedDeviceData();
}

void AddFriendAutomatically::queryFriendTaskUpdateAllDeviceInfoManagerOnCompleted() {
  int updating = kUpdatingFriendInfo;
  // Returns to idle before the delegate is told, so a run asked for from these callbacks can
  // start. The state is reset even when no delegate is alive.
  if (!runState_.compare_exchange_strong(updating, kIdle)) return;
  if (auto listener = delegate()) {
    listener->addFriendAutomaticallyOnUpdatedDeviceData();
    listener->addFriendAutomaticallyOnCompleted();
  }
}

std::shared_ptr<AddFriendAutomaticallyDelegate> AddFriendAutomatically::delegate() const {
  platform::MutexLock lock(mutex_);
  // Returns a strong pointer, or null when the delegate is gone.
  return delegate_.lock();
}

void AddFriendAutomatically::setDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void AddFriendAutomatically::runOnNewThread() {
  // The run is claimed here, before the thread starts: from the moment it
  // is asked for, the run is under way, and a second request starts nothing.
  const int state = claimRun();
  if (state == kIdle) return;
  // The thread holds a strong self until the manager has been started, and it is detached, never
  // joined.
  std::thread([self = shared_from_this(), state] {
    platform::Thread::setCurrentName("AddFriendAutomatically");
    self->startClaimed(state);
  }).detach();
}

void AddFriendAutomatically::startUpdateAllDeviceInfo() {
  QueryFriendTaskUpdateAllDeviceInfoManager::sharedInstance()->runAllUpdateWithDelegate(
      std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate>(shared_from_this()));
}

}  // namespace fv
