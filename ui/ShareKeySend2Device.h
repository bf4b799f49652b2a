#pragma once
// ShareKeySend2Device shares a key that waits for a receiver: its sheet
// names the key's timeout, and the texts carry no expiry. E-mail and text
// message open the platform's composers (or say that the device cannot
// send). It offers no tweet (channel 3 does nothing); its post goes to
// friends' feeds, which needs the social network's screens and does
// nothing until they exist. See ShareKeyBase for the flow. Main thread
// only.

#include <memory>

#include "ui/ShareKeyBase.h"

namespace fv {

class ShareKeySend2Device : public ShareKeyBase {
 public:
  static std::shared_ptr<ShareKeySend2Device> create();

  // The share starts, then the device sheet shows from `rect` with the
  // key timeout of the preferences.
  void startFromRect(const platform::Rect& rect) override;

  void EXE_ACTION_EMAIL() override;
  void EXE_ACTION_TEXT_MESSAGE() override;

 private:
  ShareKeySend2Device() = default;
};

}  // namespace fv
