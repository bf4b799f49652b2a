#pragma once
// DeleteKeyTaskContainer deletes one key parked on the key server (the
// engine's DeleteKeyTask, with the application's options) and tells its
// delegate whether the key is gone: a key the server no longer has counts as
// deleted. Then it tells that it has finished, once.
//
// Easy to get wrong: the engine holds its delegate (this container) weakly
// and the container holds its delegate weakly too, so someone else must own
// the container while the deletion runs (DeleteKeyTaskManager keeps it in a
// list). Run it on the main thread: the task reports on the run loop of the
// thread that ran it. One deletion per container: a second runWithKey() is
// ignored.

#include <memory>
#include <optional>
#include <string>

#include "engine/DeleteKeyTask.h"
#include "platform/core/Mutex.h"
#include "transfer/tasks/TaskEndDelegate.h"

namespace fv {

class DeleteKeyTaskContainer;

class DeleteKeyTaskContainerDelegate {
 public:
  virtual ~DeleteKeyTaskContainerDelegate() = default;
  // The key is no longer on the server.
  virtual void deleteKeyTaskContainerOnSuccess(const std::string& key) { (void)key; }
  // The deletion failed; the key may still be there.
  virtual void deleteKeyTaskContainerOnFail(const std::string& key) { (void)key; }
  // The container is done; the last message it sends.
  virtual void deleteKeyTaskContainerDidFinish(DeleteKeyTaskContainer& container) { (void)container; }
};

class DeleteKeyTaskContainer : public TaskEndDelegate, public std::enable_shared_from_this<DeleteKeyTaskContainer> {
 public:
  static std::shared_ptr<DeleteKeyTaskContainer> create(std::weak_ptr<DeleteKeyTaskContainerDelegate> delegate) {
    return std::make_shared<DeleteKeyTaskContainer>(std::move(delegate));
  }

  explicit DeleteKeyTaskContainer(std::weak_ptr<DeleteKeyTaskContainerDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  DeleteKeyTaskContainer(const DeleteKeyTaskContainer&) = delete;
  DeleteKeyTaskContainer& operator=(const DeleteKeyTaskContainer&) = delete;

  // Starts deleting `key` with a fresh PrefValue as options, unless this
  // container has started a deletion already; main thread. The container
  // must be owned by a shared_ptr.
  void runWithKey(const std::string& key);

  // The key of the deletion; none before runWithKey().
  OptionalText key() const;
  std::shared_ptr<DeleteKeyTask> deleteKeyTask() const EXCLUDES(mutex_);

 protected:
  void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) override;

 private:
  const std::weak_ptr<DeleteKeyTaskContainerDelegate> delegate_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<DeleteKeyTask> deleteKeyTask_ GUARDED_BY(mutex_);
};

}  // namespace fv
