/*
 * Holds the key, target device and sealed secret of the latest push under one mutex, then hands
 * them to the shared PushKeyTaskManager and records the push on a detached thread. pushKey() works
 * only on copies taken under the lock, so a later setKey() changes neither the request nor the
 * records of a push already started. A shared atomic counter tracks the recording threads, so
 * callers can wait until their writes are done.
 */
#include "transfer/push/STDDPushKey.h"

#include <thread>

#include "data/db/DeviceDB.h"
#include "data/db/TransferHistoryDB.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Thread.h"
#include "transfer/tasks/PushKeyTaskManager.h"

namespace fv {

void STDDPushKey::runWithKey(const std::string& key, const DetectPeerDeviceInfo& device, platform::Bytes sealed) {
  setKey(key, device, std::move(sealed));
  pushKey();
}

void STDDPushKey::setKey(const std::string& key, const DetectPeerDeviceInfo& device, platform::Bytes sealed) {
  platform::MutexLock lock(mutex_);
  key_ = key;
  deviceInfo_ = device;
  sealed_ = std::move(sealed);
}

void STDDPushKey::pushKey() {
  std::string key;
  DetectPeerDeviceInfo device;
  platform::Bytes sealed;
  {
    platform::MutexLock lock(mutex_);
    // Both must have been set by setKey(); the lock is released before the manager is called, so a
    // slow push never blocks setKey().
    if (!key_ || !deviceInfo_) return;
    key = *key_;
    device = *deviceInfo_;
    // Assigned from the member, which stays in place for a later pushKey().
    sealed = sealed_;
  }
  PushKeyTaskManager::sharedInstance()->runWithKey(key, device.deviceId().value_or(""), std::move(sealed));
  // Counted before the thread starts, so recordsInProgress() never reads zero while a record is
  // still to be written; the thread holds its own shared_ptr to the counter and can outlive this
  // object.
  ++*recordsInProgress_;
  std::thread([key = std::move(key), device = std::move(device), inProgress = recordsInProgress_] {
    platform::Thread::setCurrentName("STDDPushKey");
    insertDevice2DB(key, device);
    --*inProgress;
  }).detach();
}

std::optional<std::string> STDDPushKey::key() const {
  platform::MutexLock lock(mutex_);
  return key_;
}

std::optional<DetectPeerDeviceInfo> STDDPushKey::deviceInfo() const {
  platform::MutexLock lock(mutex_);
  return deviceInfo_;
}

void STDDPushKey::insertDevice2DB(const std::string& key, const DetectPeerDeviceInfo& device) {
  // A device without an id is recorded under the empty string in both tables.
  const std::string deviceId = device.deviceId().value_or("");
  TransferHistoryDB().insertDeviceId(deviceId, key, TransferHistoryDB::kModePush);
  DeviceDB().insertOrUpdate(DeviceDBData(deviceId, std::nullopt, device.profileName(), device.deviceName(),
                                         device.osType(), device.hasPushId()));
}

}  // namespace fv
