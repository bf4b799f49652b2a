#pragma once
// PushKeyTaskContainer asks the key server to push one key to another
// device (the engine's PushKeyTask, with the application's options) and
// tells its delegate when the push failed, then that it has finished, once.
//
// Easy to get wrong: the engine holds its delegate (this container) weakly
// and the container holds its delegate weakly too, so someone else must own
// the container while the push runs (PushKeyTaskManager keeps it in a
// list). Run it on the main thread: the task reports on the run loop of the
// thread that ran it.

#include <memory>
#include <string>

#include "engine/PushKeyTask.h"
#include "platform/core/Mutex.h"
#include "transfer/tasks/TaskEndDelegate.h"

namespace fv {

class PushKeyTaskContainer;

class PushKeyTaskContainerDelegate {
 public:
  virtual ~PushKeyTaskContainerDelegate() = default;
  // The key reached no device (or the request failed).
  virtual void pushKeyTaskContainerOnFail() {}
  // The container is done; the last message it sends.
  virtual void pushKeyTaskContainerDidFinish(PushKeyTaskContainer& container) { (void)container; }
};

class PushKeyTaskContainer : public TaskEndDelegate, public std::enable_shared_from_this<PushKeyTaskContainer> {
 public:
  // `sealed`: an encrypted key's link secret sealed to the device (none
  // for a plain key).
  static std::shared_ptr<PushKeyTaskContainer> create(std::string key, std::string deviceId,
                                                      std::weak_ptr<PushKeyTaskContainerDelegate> delegate,
                                                      platform::Bytes sealed = {}) {
    return std::make_shared<PushKeyTaskContainer>(std::move(key), std::move(deviceId), std::move(delegate),
                                                  std::move(sealed));
  }

  PushKeyTaskContainer(std::string key, std::string deviceId, std::weak_ptr<PushKeyTaskContainerDelegate> delegate,
                       platform::Bytes sealed = {})
      : key_(std::move(key)), deviceId_(std::move(deviceId)), sealed_(std::move(sealed)), delegate_(std::move(delegate)) {}
  PushKeyTaskContainer(const PushKeyTaskContainer&) = delete;
  PushKeyTaskContainer& operator=(const PushKeyTaskContainer&) = delete;

  // Starts the push with a fresh PrefValue as options; main thread. The
  // container must be owned by a shared_ptr.
  void run();

  const std::string& key() const { return key_; }
  // The device the key is pushed to.
  const std::string& deviceId() const { return deviceId_; }
  std::shared_ptr<PushKeyTask> pushKeyTask() const EXCLUDES(mutex_);


 protected:
  void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) override;

 private:
  const std::string key_;
  const std::string deviceId_;
  const platform::Bytes sealed_;
  const std::weak_ptr<PushKeyTaskContainerDelegate> delegate_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<PushKeyTask> pushKeyTask_ GUARDED_BY(mutex_);
};

}  // namespace fv
