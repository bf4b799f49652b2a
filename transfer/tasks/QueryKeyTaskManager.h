#pragma once
// QueryKeyTaskManager looks keys up with the key server for the screens and
// services that ask (a key named by a remote notification): what a key
// holds and who sent it. Each lookup runs in a QueryKeyTaskContainer of its
// own and outlives the screen that asked; several may run at once.
//
// One delegate at a time, held weakly: each runWithKey() replaces it for
// the answers of every lookup still running, and an answer for a delegate
// that went away is dropped. Answers come on the main thread.
//
// Threads: runWithKey() may be called from any thread; the lookup starts
// on the main loop (at once when called there). The list of running
// containers is guarded by its own lock; a container is released only after
// its finished report has returned (ReleaseLater.h).
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>
#include <optional>
#include <vector>

#include "data/base/PerSandbox.h"
#include "engine/SendKeyInfo.h"
#include "platform/core/Mutex.h"
#include "transfer/tasks/ContainerList.h"
#include "transfer/tasks/QueryKeyTaskContainer.h"

namespace fv {

class QueryKeyTaskManagerDelegate {
 public:
  virtual ~QueryKeyTaskManagerDelegate() = default;
  // A lookup failed on the network or the server; no details.
  virtual void queryKeyTaskManagerOnError() {}
  // A lookup's answer: the key's record, none when the key does not exist.
  virtual void queryKeyTaskManagerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) { (void)keyInfo; }
};

class QueryKeyTaskManager : public QueryKeyTaskContainerDelegate,
                            public std::enable_shared_from_this<QueryKeyTaskManager> {
 public:
  static std::shared_ptr<QueryKeyTaskManager> sharedInstance();

  QueryKeyTaskManager(const QueryKeyTaskManager&) = delete;
  QueryKeyTaskManager& operator=(const QueryKeyTaskManager&) = delete;

  // Makes `delegate` the one that hears every later answer and looks `key`
  // up. Without a key nothing is sent and nothing answered.
  void runWithKey(const OptionalText& key, std::weak_ptr<QueryKeyTaskManagerDelegate> delegate);

  std::shared_ptr<QueryKeyTaskManagerDelegate> delegate() const EXCLUDES(mutex_);
  // The lookups running now.
  std::vector<std::shared_ptr<QueryKeyTaskContainer>> queryKeyTaskContainerList() const {
    return queryKeyTaskContainerList_.snapshot();
  }

  void queryKeyTaskContainerOnError() override;
  void queryKeyTaskContainerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) override;
  void queryKeyTaskContainerDidFinish(QueryKeyTaskContainer& container) override;

 private:
  friend class PerSandbox<QueryKeyTaskManager>;
  QueryKeyTaskManager() = default;

  mutable platform::Mutex mutex_;
  std::weak_ptr<QueryKeyTaskManagerDelegate> delegate_ GUARDED_BY(mutex_);
  ContainerList<QueryKeyTaskContainer> queryKeyTaskContainerList_;
};

}  // namespace fv
