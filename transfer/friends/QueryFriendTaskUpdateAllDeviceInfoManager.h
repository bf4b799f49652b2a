#pragma once
// QueryFriendTaskUpdateAllDeviceInfoManager refreshes every stored device
// from the key server: the ids of all stored devices are read on a global
// queue of background priority and searched for; the devices found are
// stored again, and every stored device the server no longer knows is
// forgotten, with its friend row and its transfer records. The delegate
// hears once per run that it has completed, whatever the outcome, on the
// main thread.
//
// Easy to get wrong: only a reply that lists devices may delete. A reply
// without a device list (not JSON, or no "device" array) gives no list and
// changes nothing; a real empty list forgets every stored device.
//
// One shared instance per sandbox (PerSandbox.h). The delegate is held
// weakly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "transfer/friends/QueryFriendTaskManager.h"

namespace fv {

class QueryFriendTaskUpdateAllDeviceInfoManagerDelegate {
 public:
  virtual ~QueryFriendTaskUpdateAllDeviceInfoManagerDelegate() = default;
  virtual void queryFriendTaskUpdateAllDeviceInfoManagerOnCompleted() {}
};

class QueryFriendTaskUpdateAllDeviceInfoManager final : public QueryFriendTaskManager {
 public:
  static std::shared_ptr<QueryFriendTaskUpdateAllDeviceInfoManager> sharedInstance();

  // Sets the delegate, then searches for every stored device.
  void runAllUpdateWithDelegate(std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate);

  std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate) EXCLUDES(mutex_);

  // The non-empty ids of the stored devices, in row order.
  static std::vector<std::string> getIdListOnDB();
  // Stores the devices found and forgets the stored ones not among them
  // (device, friend and transfer-record rows, in that order). Nothing
  // happens without a list.
  static void updateDB(const std::optional<std::vector<PeerDeviceInfo>>& devices);

 protected:
  void onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices, DetailedState detailedState) override;

 private:
  friend class PerSandbox<QueryFriendTaskUpdateAllDeviceInfoManager>;
  QueryFriendTaskUpdateAllDeviceInfoManager() = default;

  mutable platform::Mutex mutex_;
  std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
