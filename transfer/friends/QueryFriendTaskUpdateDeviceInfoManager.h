#pragma once
// QueryFriendTaskUpdateDeviceInfoManager fetches what the key server knows
// of one device (its names, system, push flag) and stores it. The transfer
// session calls it from its background recording thread after a transfer
// with a device: the call returns once the search has started on the main
// thread, and nobody needs to keep anything alive for the result to be
// stored. No delegate.
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/OptionalText.h"
#include "transfer/friends/QueryFriendTaskManager.h"

namespace fv {

class QueryFriendTaskUpdateDeviceInfoManager final : public QueryFriendTaskManager {
 public:
  static std::shared_ptr<QueryFriendTaskUpdateDeviceInfoManager> sharedInstance();

  // No id (or an empty one) sends nothing and stores nothing.
  void runWithDeviceId(const OptionalText& deviceId);

 protected:
  void onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices, DetailedState detailedState) override;

 private:
  friend class PerSandbox<QueryFriendTaskUpdateDeviceInfoManager>;
  QueryFriendTaskUpdateDeviceInfoManager() = default;
};

}  // namespace fv
