#pragma once
// SearchNearbyTaskManager asks the key server which devices are nearby,
// preferring the 10 devices this one exchanged files with most recently,
// and asks again 3 s after every answer that lists none (a failure
// included), until one lists a device or the search is cancelled. The
// delegate hears of the first non-empty list, once.
//
// Main thread only. The delegate is held weakly; cancel() stops the search
// until the next runWithDelegate(), which starts a new one.
//
// One shared instance per sandbox (PerSandbox.h); a replaced instance stops
// its retry timer and its task.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/base/PerSandbox.h"
#include "engine/PeerDeviceInfo.h"
#include "engine/SearchNearbyTask.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

class SearchNearbyTaskManagerDelegate {
 public:
  virtual ~SearchNearbyTaskManagerDelegate() = default;
  // The server listed these devices (at least one).
  virtual void searchNearbyTaskManagerDidFinish(const std::vector<PeerDeviceInfo>& devices) { (void)devices; }
};

class SearchNearbyTaskManager : public TaskDelegate, public std::enable_shared_from_this<SearchNearbyTaskManager> {
 public:
  static constexpr double kRetryDelay = 3.0;
  // How many recent devices are sent as preferred.
  static constexpr int kHistoryIds = 10;

  static std::shared_ptr<SearchNearbyTaskManager> sharedInstance();

  ~SearchNearbyTaskManager() override;
  SearchNearbyTaskManager(const SearchNearbyTaskManager&) = delete;
  SearchNearbyTaskManager& operator=(const SearchNearbyTaskManager&) = delete;

  // Lifts a cancel, sets the delegate and runs.
  void runWithDelegate(std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate);
  // Starts a search, unless one runs or the search is cancelled.
  void run();
  // Stops the search under way; nothing is searched until the next
  // runWithDelegate().
  void cancel();
  // Cancels the search when its delegate has gone away (a detection whose
  // screen was closed), and forgets that delegate.
  void cancelIfDelegateGone();

  std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate() const EXCLUDES(mutex_);
  void setDelegate(std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate) EXCLUDES(mutex_);
  // The ids the last search sent as preferred.
  std::optional<std::vector<std::string>> historyIds() const EXCLUDES(mutex_);
  // The running search; null between searches.
  std::shared_ptr<SearchNearbyTask> searchNearbyTask() const EXCLUDES(mutex_);
  bool isCanceled() const EXCLUDES(mutex_);

  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

 private:
  friend class PerSandbox<SearchNearbyTaskManager>;
  SearchNearbyTaskManager() = default;

  void stopTimer();

  // Main thread; the mutex guards what other threads may read.
  mutable platform::Mutex mutex_;
  std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate_ GUARDED_BY(mutex_);
  std::optional<std::vector<std::string>> historyIds_ GUARDED_BY(mutex_);
  std::shared_ptr<SearchNearbyTask> searchNearbyTask_ GUARDED_BY(mutex_);
  bool isCanceled_ GUARDED_BY(mutex_) = false;

  // Main thread only.
  std::shared_ptr<platform::Timer> timer_;
};

}  // namespace fv
