/*
 * Drives the loop of registering once and then polling. One Delegate receives each task's Finished
 * report and passes success on to finished(). finished() works out whether the registration or the
 * poll ended, then starts the next step or calls tryAgainLater(). Acknowledged ids move from
 * toAcknowledge_ to acknowledging_ when a poll is sent, and back again if the poll fails. handed_
 * ensures onPush never sees the same id twice.
 */
#include "engine/PushListener.h"

#include <algorithm>

#include "engine/TaskDelegate.h"
#include "engine/TaskState.h"
#include "engine/UpdateDeviceTask.h"
#include "platform/runtime/Weak.h"

namespace fv {

// The tasks' reports, to a listener that may be gone.
struct PushListener::Delegate : TaskDelegate {
  // The listener is held weakly because the tasks hold the delegate and the listener owns it, and
  // a strong pointer would keep the listener alive.
  std::weak_ptr<PushListener> listener;
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
    // Only a task's final report matters here; progress reports are ignored.
    if (state != TaskState::Finished) return;
    if (auto held = listener.lock()) held->finished(detailedState == DetailedState::FinishedSuccess);
  }
};

std::shared_ptr<PushListener> PushListener::create(std::shared_ptr<DefaultValue> options, OnPush onPush,
                                                   double pollSeconds) {
  // The constructor is private, so the object is built with new, since make_shared cannot reach
  // it.
  std::shared_ptr<PushListener> listener(new PushListener(std::move(options), std::move(onPush), pollSeconds));
  listener->delegate_ = std::make_shared<Delegate>();
  // The weak pointer can only be set once the owning shared_ptr exists.
  listener->delegate_->listener = listener;
  return listener;
}

PushListener::PushListener(std::shared_ptr<DefaultValue> options, OnPush onPush, double pollSeconds)
    : options_(std::move(options)), onPush_(std::move(onPush)), pollSeconds_(pollSeconds) {}

PushListener::~PushListener() { stop(); }

void PushListener::start() {
  if (running_) return;
  running_ = true;
  // Once registered, starting again skips device/update and goes straight to polling.
  if (registered_) return poll();
  registerPushId();
}

void PushListener::stop() {
  running_ = false;
  if (pauseTimer_) pauseTimer_->invalidate();
  pauseTimer_.reset();
  // Only unfinished tasks are cancelled, and the result of cancel is ignored.
  if (registration_ && !registration_->isFinished()) (void)registration_->cancel();
  if (polling_ && !polling_->isFinished()) (void)polling_->cancel();
  registration_.reset();
  polling_.reset();
  // Not known to have reached the server: sent with the next poll.
  toAcknowledge_.insert(toAcknowledge_.begin(), acknowledging_.begin(), acknowledging_.end());
  acknowledging_.clear();
}

void PushListener::acknowledge(int64_t id) {
  acknowledged_.insert(id);
  // Each id is kept only once in the pending list, so acknowledging 7 twice before a poll still
  // sends "ack=7" once.
  if (std::find(toAcknowledge_.begin(), toAcknowledge_.end(), id) == toAcknowledge_.end()) toAcknowledge_.push_back(id);
}

void PushListener::registerPushId() {
  registration_ = BaseTask::create<UpdateDeviceTask>(delegate_);
  registration_->setOptionValues(options_);
  registration_->run();
}

void PushListener::poll() {
  // The pending ids move into the poll. The list is cleared afterwards because a moved-from
  // vector's contents are unspecified.
  acknowledging_ = std::move(toAcknowledge_);
  toAcknowledge_.clear();
  polling_ = BaseTask::create<PushPollTask>(delegate_, acknowledging_, pollSeconds_);
  polling_->setOptionValues(options_);
  polling_->run();
}

void PushListener::finished(bool succeeded) {
  // Reports that arrive after stop() are ignored.
  if (!running_) return;
  // The registration is checked first. A report that matches neither the registration nor an ended
  // poll falls through to the check below and is dropped.
  if (registration_ && registration_->isFinished()) {
    // An update the server asks for is no reason not to listen.
    const bool answered = succeeded || registration_->IsUpdateRequired();
    registration_.reset();
    // A registration that neither succeeded nor asked for an update pauses, and the next try
    // registers again.
    if (!answered) return tryAgainLater();
    registered_ = true;
    pause_ = 0;
    // A successful registration resets the pause and starts the first poll.
    return poll();
  }
  if (!polling_ || !polling_->isFinished()) return;
  // The task is moved out so polling_ is empty while onPush runs, and the task's pushes stay alive
  // through the loop.
  auto task = std::move(polling_);
  if (!succeeded) {
    // A 403 clears registered_, which makes the retry in tryAgainLater register the push id before
    // polling again.
    if (task->pushIdRefused()) registered_ = false;
    // The ids this poll carried go back to the front of the pending list, to be sent with the next
    // poll.
    toAcknowledge_.insert(toAcknowledge_.begin(), acknowledging_.begin(), acknowledging_.end());
    acknowledging_.clear();
    return tryAgainLater();
  }
  // Acknowledged: never handed on again, should the server send it again.
  acknowledging_.clear();
  // The pause is reset after an answered poll, so the next failure waits 1 s again.
  pause_ = 0;
  // self keeps the listener alive while onPush runs, even if the callback drops the caller's last
  // reference to it.
  auto self = shared_from_this();
  for (const auto& push : task->pushes()) {
    // onPush may call stop(); once it does, the remaining pushes are not handed on.
    if (!running_) return;
    // insert succeeds only for an id seen for the first time. In the first test, 7 arrives again
    // and is queued again because it was acknowledged, then 9 is handed on: the next poll sends
    // "ack=7,9".
    if (handed_.insert(push.id).second) {
      onPush_(push);
    } else if (acknowledged_.contains(push.id)) {
      // Taken before, and still sent: its acknowledgement went astray.
      acknowledge(push.id);
    }
  }
  // An answered poll is followed by the next one straight away, with no pause.
  if (running_) poll();
}

void PushListener::tryAgainLater() {
  // The pause runs 1, 2, 4, 8, 16, 32 and then 60 seconds, because 64 is capped at
  // kLongestPauseSeconds.
  pause_ = pause_ == 0 ? kFirstPauseSeconds : std::min(pause_ * 2, kLongestPauseSeconds);
  pauseTimer_ = platform::RunLoop::current()->schedule(
      platform::Duration(pause_), platform::bindWeak(shared_from_this(), [](PushListener& listener) {
        if (!listener.running_) return;
        // registered_ decides whether the retry is a poll or a new registration.
        if (listener.registered_) {
          listener.poll();
        } else {
          listener.registerPushId();
        }
      }));
}

}  // namespace fv
