/*
 * Builds PeerDeviceInfo records from a search reply. listFromReply walks the "device" array and
 * passes each object to fromDictionary. fromDictionary reads the texts and the boolean, then
 * decodes the public key, which it keeps only at the exact size.
 */
#include "engine/PeerDeviceInfo.h"

#include <utility>

#include "engine/KeyServerWire.h"
#include "platform/security/Encoding.h"

namespace fv {

PeerDeviceInfo::PeerDeviceInfo(OptionalText profileName, OptionalText deviceName, OptionalText deviceId,
                               OptionalText osType, bool hasPushId) {
  setWithProfileName(std::move(profileName), std::move(deviceName), std::move(deviceId), std::move(osType), hasPushId);
}

PeerDeviceInfo PeerDeviceInfo::fromDictionary(const platform::Value& entry) {
  PeerDeviceInfo device(textMember(entry, "profile_name"), textMember(entry, "device_name"),
                        textMember(entry, "device_id"), textMember(entry, "os_type"),
                        boolMember(entry, "has_pushid"));
  // The key must be unpadded URL-safe base64 of exactly 32 bytes, which is 43 characters. A
  // 40-character text decodes to 30 bytes and is dropped, and so is text that fails to decode; in
  // both cases publicKey stays empty.
  if (auto text = textMember(entry, "public_key")) {
    auto key = platform::base64Decode(*text, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
    if (key && key->size() == kPublicKeySize) device.setPublicKey(std::move(*key));
  }
  return device;
}

std::optional<std::vector<PeerDeviceInfo>> PeerDeviceInfo::listFromReply(const platform::Value& reply) {
  const platform::Value& devices = reply["device"];
  // A reply without a "device" array returns none rather than an empty list.
  if (!devices.isArray()) return std::nullopt;
  std::vector<PeerDeviceInfo> list;
  for (const auto& entry : devices.asArray())
    if (entry.isDictionary()) list.push_back(fromDictionary(entry));
  return list;
}

void PeerDeviceInfo::setWithProfileName(OptionalText profileName, OptionalText deviceName, OptionalText deviceId,
                                        OptionalText osType, bool hasPushId) {
  profileName_ = std::move(profileName);
  deviceName_ = std::move(deviceName);
  deviceId_ = std::move(deviceId);
  osType_ = std::move(osType);
  hasPushId_ = hasPushId;
}

}  // namespace fv
