#pragma once
// PeerDeviceInfo is another device as a nearby or friend search finds it:
// its owner's profile name, its name, id and system, and whether it can
// receive pushed keys, and its X25519 public key as the server hands it on
// (which the pushing side pins: e2e/Push.h). A value; a text the server did
// not give is absent.

#include <optional>
#include <vector>

#include "engine/DefaultValue.h"
#include "platform/core/Value.h"

namespace fv {

class PeerDeviceInfo {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  PeerDeviceInfo() = default;
  PeerDeviceInfo(OptionalText profileName, OptionalText deviceName, OptionalText deviceId, OptionalText osType,
                 bool hasPushId);

  // A device entry of a search reply: "profile_name", "device_name",
  // "device_id", "os_type" (texts), "has_pushid" (boolean) and
  // "public_key" (b64u of exactly 32 bytes). A member of another kind, or a
  // key of another size, counts as absent.
  static PeerDeviceInfo fromDictionary(const platform::Value& entry);
  // One record per object of a reply's "device" array, in reply order;
  // none (not an empty list) when the reply has no such array, so that a
  // reply that says nothing is told apart from one that lists no device.
  static std::optional<std::vector<PeerDeviceInfo>> listFromReply(const platform::Value& reply);

  void setWithProfileName(OptionalText profileName, OptionalText deviceName, OptionalText deviceId,
                          OptionalText osType, bool hasPushId);
  void setWithPeerDeviceInfo(const PeerDeviceInfo& other) { *this = other; }

  const OptionalText& profileName() const { return profileName_; }
  const OptionalText& deviceName() const { return deviceName_; }
  const OptionalText& deviceId() const { return deviceId_; }
  const OptionalText& osType() const { return osType_; }
  // The device can receive pushed keys.
  bool hasPushId() const { return hasPushId_; }
  // Its public key (32 bytes), empty when the server gave none.
  const platform::Bytes& publicKey() const { return publicKey_; }
  void setPublicKey(platform::Bytes publicKey) { publicKey_ = std::move(publicKey); }

  friend bool operator==(const PeerDeviceInfo&, const PeerDeviceInfo&) = default;

 private:
  OptionalText profileName_;
  OptionalText deviceName_;
  OptionalText deviceId_;
  OptionalText osType_;
  bool hasPushId_ = false;
  platform::Bytes publicKey_;
};

}  // namespace fv
