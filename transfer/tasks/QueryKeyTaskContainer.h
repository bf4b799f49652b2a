#pragma once
// QueryKeyTaskContainer runs one key lookup of the key server (the engine's
// QueryKeyTask, with the application's options) and tells its delegate how
// it ended: the key's record, no record when the key does not exist, or an
// error; then that it has finished, once.
//
// Easy to get wrong: the engine holds its delegate (this container) weakly
// and the container holds its delegate weakly too, so someone else must own
// the container while its lookup runs (QueryKeyTaskManager keeps it in a
// list). Run it on the main thread: the task reports on the run loop of the
// thread that ran it. A container without a key sends nothing and reports
// only that it has finished, from inside run().

#include <memory>
#include <optional>

#include "engine/QueryKeyTask.h"
#include "engine/SendKeyInfo.h"
#include "platform/core/Mutex.h"
#include "transfer/tasks/TaskEndDelegate.h"

namespace fv {

class QueryKeyTaskContainer;

class QueryKeyTaskContainerDelegate {
 public:
  virtual ~QueryKeyTaskContainerDelegate() = default;
  // The lookup failed (network, server, login), for another reason than
  // the key not existing.
  virtual void queryKeyTaskContainerOnError() {}
  // The key's record; none when the key does not exist.
  virtual void queryKeyTaskContainerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) { (void)keyInfo; }
  // The container is done; the last message it sends.
  virtual void queryKeyTaskContainerDidFinish(QueryKeyTaskContainer& container) { (void)container; }
};

class QueryKeyTaskContainer : public TaskEndDelegate, public std::enable_shared_from_this<QueryKeyTaskContainer> {
 public:
  static std::shared_ptr<QueryKeyTaskContainer> create(OptionalText key,
                                                       std::weak_ptr<QueryKeyTaskContainerDelegate> delegate) {
    return std::make_shared<QueryKeyTaskContainer>(std::move(key), std::move(delegate));
  }

  QueryKeyTaskContainer(OptionalText key, std::weak_ptr<QueryKeyTaskContainerDelegate> delegate)
      : key_(std::move(key)), delegate_(std::move(delegate)) {}
  QueryKeyTaskContainer(const QueryKeyTaskContainer&) = delete;
  QueryKeyTaskContainer& operator=(const QueryKeyTaskContainer&) = delete;

  // Starts the lookup with a fresh PrefValue as options; main thread. The
  // container must be owned by a shared_ptr.
  void run();

  const OptionalText& key() const { return key_; }
  // Null before run() and for a container without a key.
  std::shared_ptr<QueryKeyTask> queryKeyTask() const EXCLUDES(mutex_);

 protected:
  void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) override;

 private:
  const OptionalText key_;
  const std::weak_ptr<QueryKeyTaskContainerDelegate> delegate_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<QueryKeyTask> queryKeyTask_ GUARDED_BY(mutex_);
};

}  // namespace fv
