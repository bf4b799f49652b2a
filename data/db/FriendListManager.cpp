/*
 * Builds the friends list and the recent list on queue_ and publishes each under mutex_ as soon as
 * it is done, then tells the delegate. isCanceled_ is checked between rows. Once it is set, the
 * build stops, the lists already published stay as they are, and the delegate is not told.
 */
#include "data/db/FriendListManager.h"

#include <algorithm>

#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

namespace {

// A linear search, called once for each device row.
bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The delegate is stored before the block is queued. shared_from_this keeps the manager alive
// until run returns, which requires the manager to be owned by a shared_ptr.
void FriendListManager::runWithDelegateInBackground(std::weak_ptr<FriendListManagerDelegate> delegate) {
  setDelegate(std::move(delegate));
  queue_->async([self = shared_from_this()] { self->run(); });
}

void FriendListManager::run() {
  {
    platform::MutexLock lock(mutex_);
    deviceFriends_.clear();
    deviceRecently_.clear();
  }
  std::vector<std::string> friendIds;
  std::vector<FriendData> friends;
  // friendIds collected here is handed to the recent list, where it sets each device's friend
  // flag.
  if (isCanceled_ || !genDeviceFriends(friendIds, friends)) return;
  {
    platform::MutexLock lock(mutex_);
    deviceFriends_ = std::move(friends);
  }
  std::vector<FriendData> recent;
  if (isCanceled_ || !genDeviceRecently(friendIds, recent)) return;
  {
    platform::MutexLock lock(mutex_);
    deviceRecently_ = std::move(recent);
  }
  if (isCanceled_) return;
  // The delegate is told only if it still exists.
  if (auto target = delegate().lock()) target->genFriendListOnFinished();
}

bool FriendListManager::genDeviceFriends(std::vector<std::string>& friendIds,
                                         std::vector<FriendData>& friends) const {
  // A failed or empty query is treated as no friends. Rows with an empty id are dropped.
  for (const auto& row : FriendDB().getAll().value_or(DBRows{})) {
    if (isCanceled_) return false;
    if (!row[0].empty()) friendIds.push_back(row[0]);
  }
  // (device_id, phone_number, profile_name, profile_name_edit, device_name,
  // os_type, has_pushid)
  for (const auto& row : DeviceDB().queryAllDevices().value_or(DBRows{})) {
    if (isCanceled_) return false;
    // Device rows come in display-name order. Only ids on the visible friend list are kept, so a
    // friend with no device row does not appear.
    if (row[0].empty() || !contains(friendIds, row[0])) continue;
    // row[3], the local name, is skipped; row[4] is the device name.
    FriendData data(row[0], row[1], row[2], row[4], row[5], true, row[6] == "1");
    if (isPermittedData(data)) friends.push_back(std::move(data));
  }
  return true;
}

bool FriendListManager::genDeviceRecently(const std::vector<std::string>& friendIds,
                                          std::vector<FriendData>& recent) const {
  DeviceDB devices;
  // Looks up at most kRecentDevices ids, in the order TransferHistoryDB returns them. An id with
  // no device row is skipped.
  for (const auto& id : TransferHistoryDB().selectDeviceIdsLatest(kRecentDevices).value_or(std::vector<std::string>{})) {
    if (isCanceled_) return false;
    auto device = devices.selectDevice(id);
    if (!device) continue;
    FriendData data(device->deviceId(), device->phoneNumber(), device->profileName(), device->deviceName(),
                    device->osType(), contains(friendIds, id), device->hasPushId());
    if (isPermittedData(data)) recent.push_back(std::move(data));
  }
  return true;
}

// Requires nothing but a device id.
bool FriendListManager::isPermittedData(const FriendData& data) const { return data.deviceId().has_value(); }

// Returns a copy, so the caller's list is not affected by a later rebuild.
std::vector<FriendData> FriendListManager::deviceFriends() const {
  platform::MutexLock lock(mutex_);
  return deviceFriends_;
}

std::vector<FriendData> FriendListManager::deviceRecently() const {
  platform::MutexLock lock(mutex_);
  return deviceRecently_;
}

void FriendListManager::setDelegate(std::weak_ptr<FriendListManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<FriendListManagerDelegate> FriendListManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

}  // namespace fv
