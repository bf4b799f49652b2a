#pragma once
// DeleteKeyTaskManager deletes keys parked on the key server for the box of
// keys on the server: each deletion runs in a DeleteKeyTaskContainer of its
// own and outlives the screen that asked; several may run at once. When a
// key is gone (also when the server no longer had it) its rows in the
// transfer history are deleted before the delegate hears of the success.
//
// One delegate at a time, held weakly: each runWithKey() replaces it for
// the answers of every deletion still running, and an answer for a delegate
// that went away is dropped (the history rows go all the same). Answers
// come on the main thread.
//
// Threads: runWithKey() may be called from any thread; the deletion starts
// on the main loop (at once when called there). The list of running
// containers is guarded by its own lock; a container is released only after
// its finished report has returned (ReleaseLater.h).
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>
#include <string>
#include <vector>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "transfer/tasks/ContainerList.h"
#include "transfer/tasks/DeleteKeyTaskContainer.h"

namespace fv {

class DeleteKeyTaskManagerDelegate {
 public:
  virtual ~DeleteKeyTaskManagerDelegate() = default;
  // The key is gone from the server and its history rows are deleted.
  virtual void deleteKeyTaskManagerOnSuccess(const std::string& key) { (void)key; }
  // The deletion failed; the history rows are kept.
  virtual void deleteKeyTaskManagerOnFail(const std::string& key) { (void)key; }
};

class DeleteKeyTaskManager : public DeleteKeyTaskContainerDelegate,
                             public std::enable_shared_from_this<DeleteKeyTaskManager> {
 public:
  static std::shared_ptr<DeleteKeyTaskManager> sharedInstance();

  DeleteKeyTaskManager(const DeleteKeyTaskManager&) = delete;
  DeleteKeyTaskManager& operator=(const DeleteKeyTaskManager&) = delete;

  // Makes `delegate` the one that hears every later answer and deletes
  // `key`.
  void runWithKey(const std::string& key, std::weak_ptr<DeleteKeyTaskManagerDelegate> delegate);

  std::shared_ptr<DeleteKeyTaskManagerDelegate> delegate() const EXCLUDES(mutex_);
  // The deletions running now.
  std::vector<std::shared_ptr<DeleteKeyTaskContainer>> deleteKeyTaskContainerList() const {
    return deleteKeyTaskContainerList_.snapshot();
  }

  void deleteKeyTaskContainerOnSuccess(const std::string& key) override;
  void deleteKeyTaskContainerOnFail(const std::string& key) override;
  void deleteKeyTaskContainerDidFinish(DeleteKeyTaskContainer& container) override;

 private:
  friend class PerSandbox<DeleteKeyTaskManager>;
  DeleteKeyTaskManager() = default;

  mutable platform::Mutex mutex_;
  std::weak_ptr<DeleteKeyTaskManagerDelegate> delegate_ GUARDED_BY(mutex_);
  ContainerList<DeleteKeyTaskContainer> deleteKeyTaskContainerList_;
};

}  // namespace fv
