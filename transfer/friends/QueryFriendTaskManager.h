#pragma once
// QueryFriendTaskManager runs friend searches of the key server, each in a
// QueryFriendTaskContainer of its own, and hands every result to the hook
// onCompleted(), which its subclasses override to store what was found.
// Several searches may run at once.
//
// Threads: runWithDeviceIds() may be called from any thread; the search is
// started on the main thread (a caller elsewhere waits until it has
// started), so the engine's reports and onCompleted() run there, as does
// the completion of an empty input. Do not call it from a thread the main
// thread is waiting for.
//
// Easy to get wrong: the engine task holds the container only weakly, so
// the manager keeps each running container in a list, under a lock, from
// run() until the container's finished report; the container is released
// only after that report has returned (see ReleaseLater.h). The manager
// must be owned by a shared_ptr: containers hold it weakly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/db/DeviceDB.h"
#include "engine/PeerDeviceInfo.h"
#include "platform/core/Mutex.h"
#include "transfer/friends/QueryFriendTaskContainer.h"

namespace fv {

class QueryFriendTaskManager : public QueryFriendTaskContainerDelegate,
                               public std::enable_shared_from_this<QueryFriendTaskManager> {
 public:
  QueryFriendTaskManager() = default;
  ~QueryFriendTaskManager() override = default;
  QueryFriendTaskManager(const QueryFriendTaskManager&) = delete;
  QueryFriendTaskManager& operator=(const QueryFriendTaskManager&) = delete;

  // Searches for these devices and phone numbers. With both lists empty
  // nothing is sent: onCompleted(none, FinishedError) follows on the main
  // loop (never inside this call).
  void runWithDeviceIds(const std::vector<std::string>& deviceIds, const std::vector<std::string>& phones);
  // Starts a search in a new container; main thread.
  void run(const QueryFriendRequest& request);

  void queryFriendTaskContainerOnCompleted(QueryFriendTaskContainer& container, DetailedState detailedState) override;

 protected:
  // A search has ended: `devices` is what the server listed (none when the
  // search failed or the reply carried no list). Main thread. Nothing here.
  virtual void onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices, DetailedState detailedState);

  // Stores a found device: its names, system and push flag, no phone
  // number; a stored device keeps the values the server left empty.
  static void storeDevice(DeviceDB& db, const PeerDeviceInfo& device);

 private:
  platform::Mutex mutex_;
  std::vector<std::shared_ptr<QueryFriendTaskContainer>> containers_ GUARDED_BY(mutex_);
};

}  // namespace fv
