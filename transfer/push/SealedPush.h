#pragma once
// SealedPush readies one push of a key to a device: a plain key goes as it
// is; an encrypted key's link secret goes sealed to the device's public
// key, once that key was checked against the one this home pinned for the
// device (the first one seen, or one the person accepted).
//
// Easy to get wrong: a changed key pushes nothing until the person accepts
// it (then it is pinned in place of the old one); a device that tells no
// public key (an older version) can take a plain key only, never an
// encrypted one without its secret, which it could not open. Any thread;
// the pins are kept in the home.

#include <functional>
#include <optional>
#include <string>

#include "data/prefs/PrefDeviceKeys.h"
#include "e2e/Secret.h"
#include "platform/core/Data.h"
#include "transfer/nearby/DetectPeerDeviceInfo.h"

namespace fv {

struct SealedPush {
  enum class Outcome {
    Plain,       // a plain key: pushed as it is
    Sealed,      // `sealed` goes with the push
    KeyChanged,  // nothing pushed: both fingerprints for the person
    NoKey,       // nothing pushed: the device cannot open an encrypted key
    Failed,      // nothing pushed: the pins could not be read or kept, or the seal failed
  };
  Outcome outcome = Outcome::Failed;
  platform::Bytes sealed;
  std::string pinnedFingerprint;
  std::string offeredFingerprint;
  std::string failure;

  bool pushes() const { return outcome == Outcome::Plain || outcome == Outcome::Sealed; }
};

// `linkSecret`: the key's when it is encrypted, none for a plain key.
SealedPush sealPushTo(const DetectPeerDeviceInfo& device, const std::string& key,
                      const std::optional<e2e::Secret>& linkSecret, NewDeviceKey newKey);

// sealPushTo, the device's public key first asked of the key server by the
// device's id when its record carries none (a stored device: the list of
// recent devices keeps no key). `done` is called once, on the main loop.
void readySealedPush(const DetectPeerDeviceInfo& device, const std::string& key,
                     std::optional<e2e::Secret> linkSecret, NewDeviceKey newKey,
                     std::function<void(SealedPush)> done);

}  // namespace fv
