#pragma once
// PrefDeviceKeys keeps this home's device key pair and the public keys it
// pinned for the devices it pushes keys to (docs/e2e.md, "The pushed key").
// The pair is made once (X25519) and its secret key kept in the secure
// store beside the device's password; the public key is what the options
// tell the server. A pin is the public key first seen for a device, kept
// in an owner-only file of the home written whole by a temporary file
// renamed into place, so that it survives a restart or a crash.
//
// Easy to get wrong: a pushing device that finds another key than the one
// pinned must push nothing and show both fingerprints until the person
// accepts the new key (pin it again); the secret key is never logged, and
// the copy handed out wipes itself. A nearby device that is not a friend
// is named by a handle that changes: its pin is kept under the name it
// shows instead, so a device that takes another's name with another key is
// caught as a changed key.

#include <string>

#include "e2e/Push.h"
#include "engine/PeerDeviceInfo.h"
#include "engine/PushPollTask.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Result.h"

namespace fv::device_keys {

// This home's pair, made and kept on first use.
platform::Result<e2e::DeviceKeyPair> ownKeyPair();
// Its public key in b64u, none when no pair could be made or kept.
platform::OptionalText ownPublicKeyText();

// Whether this program opens the sealed secrets of keys pushed to it (the
// command and the application do). Only such
// a program tells the server its public key (PrefValue), so that a device
// pushing to one that cannot open them pushes no encrypted key it would
// fail to receive. Process-wide; off unless set.
void setOpensSealedPushes(bool opens);
bool opensSealedPushes();

// The key pinned for the device a push names by `deviceName` (its id, or
// the name a nearby handle stands for), empty when none is; an error when
// the pins cannot be read (never taken as "none": that would trust any key).
platform::Result<platform::Bytes> pinnedKey(const std::string& deviceName);
// Pins `publicKey` for `deviceName`, in place of any pinned before; pins
// that cannot be read are left as they are.
platform::Status pinKey(const std::string& deviceName, platform::ByteView publicKey);

}  // namespace fv::device_keys

namespace fv {


// What the pushing side makes of the key the server offers for a target.
struct DeviceKeyCheck {
  enum class Outcome {
    Trusted,     // the pinned key, or one pinned now: a secret may be sealed to it
    KeyChanged,  // another key than the pinned one: nothing is pushed
    NoKey,       // the target tells no public key: it could not open a secret
    Failed,      // the pins could not be read or kept
  };
  Outcome outcome = Outcome::Failed;
  // Both fingerprints for KeyChanged; the offered one otherwise.
  std::string pinnedFingerprint;
  std::string offeredFingerprint;
  std::string failure;
};

enum class NewDeviceKey { Refuse, Accept };

// The name a target's pin is kept under.
std::string pinNameOf(const PeerDeviceInfo& target);
// Checks the target's key against the pin; pins it on first use, or in
// place of the pinned one when the person accepted it.
DeviceKeyCheck checkDeviceKey(const PeerDeviceInfo& target, NewDeviceKey newKey);
// The link secret and the key's digits sealed to the target's key (checked
// first with checkDeviceKey).
platform::Result<platform::Bytes> sealPushFor(const PeerDeviceInfo& target, const e2e::Secret& linkSecret,
                                              std::string_view lookedUp);

// The link secret of a pushed key, opened with this device's pair: refused
// when the push carries no sealed secret, when it does not open, or when
// its digits are not the key pushed.
platform::Result<e2e::Secret> openPushedKey(const PushedKey& push);
// This device's fingerprint, as another device shows it when its key
// changes ("plum orbit acorn zebra · salt maple river sand").
platform::Result<std::string> ownFingerprint();

}  // namespace fv
