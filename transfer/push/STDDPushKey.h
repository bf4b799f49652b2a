#pragma once
// STDDPushKey pushes a key to one device and records the push: the push
// request goes out first (PushKeyTaskManager, which reports a failure
// itself), then, without waiting for its outcome, a thread of its own
// writes the transfer record (mode "push") and stores the device (insert or
// update, with the record's names, system and push flag). The records are
// written whether the push succeeds or not.
//
// Easy to get wrong: the object is reused, each run replacing the stored
// key and device; the recording thread works on copies of the key and
// device of the push that started it, never on the fields.
//
// Any thread. The application keeps one, made on the first push.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Mutex.h"
#include "transfer/nearby/DetectPeerDeviceInfo.h"

namespace fv {

class STDDPushKey {
 public:
  STDDPushKey() = default;
  STDDPushKey(const STDDPushKey&) = delete;
  STDDPushKey& operator=(const STDDPushKey&) = delete;

  // setKey(), then pushKey().
  void runWithKey(const std::string& key, const DetectPeerDeviceInfo& device, platform::Bytes sealed = {});
  // Replaces the stored key, device and sealed secret (`sealed`: an
  // encrypted key's link secret sealed to the device; none for a plain key).
  void setKey(const std::string& key, const DetectPeerDeviceInfo& device, platform::Bytes sealed = {});
  // Pushes the stored key to the stored device and records the push on a
  // new thread. Nothing before the first setKey().
  void pushKey();

  std::optional<std::string> key() const EXCLUDES(mutex_);
  std::optional<DetectPeerDeviceInfo> deviceInfo() const EXCLUDES(mutex_);
  // Recording threads started and not yet done.
  int recordsInProgress() const { return recordsInProgress_->load(); }

  // The two writes of one push: the "push" record of the key with the
  // device, then the device itself (no phone number).
  static void insertDevice2DB(const std::string& key, const DetectPeerDeviceInfo& device);

 private:
  mutable platform::Mutex mutex_;
  std::optional<std::string> key_ GUARDED_BY(mutex_);
  std::optional<DetectPeerDeviceInfo> deviceInfo_ GUARDED_BY(mutex_);
  platform::Bytes sealed_ GUARDED_BY(mutex_);
  // Shared with the recording threads, which may outlive this object.
  const std::shared_ptr<std::atomic<int>> recordsInProgress_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace fv
