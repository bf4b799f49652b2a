#pragma once
// NearbyAndFriends serve how devices find one another: a device says it is
// present ("device/nearby/publish") and no longer ("device/nearby/close"),
// lists the devices seen together with it ("device/nearby/search"), and
// looks its friends up by device id or phone digest ("friend/search"). A
// search's answer is also what its device may push keys to afterwards: a
// friend by its own id for kReachSeconds, anyone else by a handle that
// lapses.
//
// Easy to get wrong: a nearby search reveals only devices seen from the
// searcher's own address group (near()), and names a stranger by a handle
// of the searcher's alone, never by its id; what a device tells of its
// network only ever narrows what the server saw. The endpoints run on the
// store workers.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/keys/ServiceContext.h"

namespace fvserver::keyservice {

// How long a device a search named to another stays one it may push keys to.
inline constexpr int64_t kReachSeconds = 30 * 24 * 3600;
// A nearby search answers a device that is not the searcher's friend by a
// handle of this form, usable by that searcher alone for a push for
// kNearbyHandleSeconds; searches reuse a handle for the first half of that,
// so that the handle a search listed still pushes for half an hour at least.
inline constexpr std::string_view kNearbyHandlePrefix = "nearby-";
inline constexpr int64_t kNearbyHandleSeconds = 3600;

class NearbyAndFriends {
 public:
  explicit NearbyAndFriends(const ServiceContext& context) : context_(context) {}
  NearbyAndFriends(const NearbyAndFriends&) = delete;
  NearbyAndFriends& operator=(const NearbyAndFriends&) = delete;

  Reply publishNearby(Call& call);
  Reply closeNearby(Call& call);
  Reply searchNearby(Call& call);
  Reply searchFriends(Call& call);

 private:
  // The devices a search named to a device are those it may push keys to.
  platform::Status rememberReach(const std::string& deviceId, const std::vector<DeviceRecord>& named);
  // A search's list of `named` devices, each with the id it is answered by.
  platform::Value peerList(const std::vector<std::pair<DeviceRecord, std::string>>& named) const;

  const ServiceContext& context_;
};

}  // namespace fvserver::keyservice
