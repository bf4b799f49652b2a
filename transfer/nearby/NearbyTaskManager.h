#pragma once
// NearbyTaskManager keeps this device's nearby presence on the key server:
// publish() announces it and close() withdraws it, each replacing the task
// and the timer of the call before. A publish that succeeds is repeated
// 300 s after it finished, until the next call; a failed one is not
// repeated, and neither is a close once it has finished.
//
// Main thread only: the tasks and the repeating timer run on the main loop.
// One lock serializes publish(), close() and the reports. It is recursive
// because cancelling the previous task reports its end at once, from inside
// the call that holds the lock; that report stops the timer the call has
// just armed, so only the new task's success arms the next announcement.
//
// One shared instance per sandbox (PerSandbox.h); a replaced instance stops
// its timer and its task.

#include <memory>

#include "data/base/PerSandbox.h"
#include "engine/KeyServerTask.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

// What the manager did last.
enum class NearbyEvent : int { Publish = 0, Close = 1, None = 2 };

class NearbyTaskManager : public TaskDelegate, public std::enable_shared_from_this<NearbyTaskManager> {
 public:
  // Between two announcements, counted from the end of the last one.
  static constexpr double kRepeatInterval = 300.0;

  static std::shared_ptr<NearbyTaskManager> sharedInstance();

  ~NearbyTaskManager() override;
  NearbyTaskManager(const NearbyTaskManager&) = delete;
  NearbyTaskManager& operator=(const NearbyTaskManager&) = delete;

  void publish();
  void close();

  NearbyEvent lastEvent() const;
  // The task of the last call; null before the first.
  std::shared_ptr<KeyServerTask> nearbyTask() const;
  // The repeating timer; null when none is armed.
  std::shared_ptr<platform::Timer> timer() const;

  // The task's reports: its end stops the timer, and a publish that
  // succeeded arms the next one.
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

 private:
  friend class PerSandbox<NearbyTaskManager>;
  NearbyTaskManager() = default;

  // The shared part of publish() and close().
  void start(NearbyEvent event);
  // Replaces the timer with one repeating `event` (under the lock).
  void scheduleTimer(NearbyEvent event) REQUIRES(mutex_);
  void stopTimer() REQUIRES(mutex_);

  mutable platform::RecursiveMutex mutex_;
  std::shared_ptr<platform::Timer> timer_ GUARDED_BY(mutex_);
  std::shared_ptr<KeyServerTask> nearbyTask_ GUARDED_BY(mutex_);
  NearbyEvent lastEvent_ GUARDED_BY(mutex_) = NearbyEvent::None;
};

}  // namespace fv
