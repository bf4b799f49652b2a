#pragma once
// QueryFriendTaskContainer runs one friend search of the key server (the
// engine's QueryFriendTask, with the application's options) and tells its
// delegate once, when the task has finished, how it ended; the result list
// stays readable afterwards.
//
// Easy to get wrong: the engine holds its delegate (this container) weakly
// and the container holds its delegate weakly too, so someone else must own
// the container while its search runs (QueryFriendTaskManager keeps it in a
// list). Run it on the main thread: the task reports on the run loop of the
// thread that ran it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/PeerDeviceInfo.h"
#include "engine/QueryFriendTask.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Mutex.h"

namespace fv {

class QueryFriendTaskContainer;

// What a friend search asks the key server for: devices by id and by phone
// number. An empty list is not sent.
struct QueryFriendRequest {
  std::vector<std::string> deviceIds;
  std::vector<std::string> phones;
};

class QueryFriendTaskContainerDelegate {
 public:
  virtual ~QueryFriendTaskContainerDelegate() = default;
  // The search has finished with `detailedState` (FinishedSuccess,
  // FinishedCancel or FinishedError).
  virtual void queryFriendTaskContainerOnCompleted(QueryFriendTaskContainer& container, DetailedState detailedState) {
    (void)container, (void)detailedState;
  }
};

class QueryFriendTaskContainer : public TaskDelegate, public std::enable_shared_from_this<QueryFriendTaskContainer> {
 public:
  static std::shared_ptr<QueryFriendTaskContainer> create() { return std::make_shared<QueryFriendTaskContainer>(); }

  QueryFriendTaskContainer() = default;
  QueryFriendTaskContainer(const QueryFriendTaskContainer&) = delete;
  QueryFriendTaskContainer& operator=(const QueryFriendTaskContainer&) = delete;

  // Stores the delegate and starts a new search for `request` with a fresh
  // PrefValue as its options. The container must be owned by a shared_ptr.
  void run(const QueryFriendRequest& request, std::weak_ptr<QueryFriendTaskContainerDelegate> delegate);

  // The devices the last reply listed; none before a reply, after a failure
  // and when the reply carried no device list.
  std::optional<std::vector<PeerDeviceInfo>> getDeviceInfoList() const;
  std::shared_ptr<QueryFriendTask> queryFriendTask() const EXCLUDES(mutex_);
  std::weak_ptr<QueryFriendTaskContainerDelegate> delegate() const EXCLUDES(mutex_);

  // The task's reports: only the finished one is passed on.
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<QueryFriendTask> queryFriendTask_ GUARDED_BY(mutex_);
  std::weak_ptr<QueryFriendTaskContainerDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
