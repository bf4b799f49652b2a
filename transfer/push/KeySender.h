#pragma once
// KeySender asks the user to confirm a key push to one known device (for
// the send-key screen) and, on "btn_ok", hands the key and a record of the
// device (a friend that takes pushes, no names) to the push function, then
// tells its delegate keySenderOnSent. The push function is given at
// creation: the application's, which pushes and records the key
// (STDDPushKey); tests give their own.
//
// Easy to get wrong: the confirmation alert holds the sender weakly and the
// sender holds its delegate weakly, so the screen keeps the sender (make it
// with create()); a delegate that went away hears nothing, the push still
// goes. The alert is made once and reused, each run setting its message and
// replacing the stored key and device.
//
// Main thread: runWithKey(), cancel() and the alert's answer. The stored
// key and device id may be read from any thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/nearby/DetectPeerDeviceInfo.h"

namespace fv {

class KeySenderDelegate {
 public:
  virtual ~KeySenderDelegate() = default;
  // The key was handed to the push.
  virtual void keySenderOnSent() = 0;
};

class KeySender : public platform::AlertViewDelegate, public std::enable_shared_from_this<KeySender> {
 public:
  // Pushes `key` to the device of the record.
  using PushKey = std::function<void(const std::string& key, const DetectPeerDeviceInfo& device)>;

  static constexpr int kButtonCancel = 0;
  static constexpr int kButtonOk = 1;

  static std::shared_ptr<KeySender> create(PushKey pushKey) { return std::make_shared<KeySender>(std::move(pushKey)); }

  explicit KeySender(PushKey pushKey) : pushKey_(std::move(pushKey)) {}
  KeySender(const KeySender&) = delete;
  KeySender& operator=(const KeySender&) = delete;

  // Stores the key, the device and the delegate and asks whether to send
  // the key to the device named by its profile and device names. The
  // sender must be owned by a shared_ptr.
  void runWithKey(const std::string& key, const std::string& deviceId, const OptionalText& profileName,
                  const OptionalText& deviceName, std::weak_ptr<KeySenderDelegate> delegate);
  // Takes the question away as with "btn_cancel", animated: nothing is sent.
  void cancel();
  // Only "btn_ok" (1) acts.
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  std::string key() const EXCLUDES(mutex_);
  std::string deviceId() const EXCLUDES(mutex_);
  std::shared_ptr<KeySenderDelegate> delegate() const EXCLUDES(mutex_);
  // The confirmation; null before the first run. Main thread.
  std::shared_ptr<platform::AlertView> alert() const { return alert_; }

 private:
  const PushKey pushKey_;
  mutable platform::Mutex mutex_;
  std::string key_ GUARDED_BY(mutex_);
  std::string deviceId_ GUARDED_BY(mutex_);
  std::weak_ptr<KeySenderDelegate> delegate_ GUARDED_BY(mutex_);
  // Main thread only.
  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace fv
