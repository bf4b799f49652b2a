#pragma once
// Accounts is the key server's memory of devices: their credentials, the
// bearer tokens it has issued, what each device told it about itself, and
// which devices are present nearby. Nothing here touches the network; the
// key server calls it from its worker threads, so every member locks.
//
// Easy to get wrong: secrets are never kept as they arrived. A device
// password is kept as a salted digest and a token by its digest, so that
// nothing the server holds or logs can be replayed.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace fvtest {

// A device as peers see it in search results.
struct PeerDevice {
  std::string profileName;
  std::string deviceName;
  std::string deviceId;
  std::string osType;
  bool hasPushId = false;
};

// A device's credentials as the server hands them out, once.
struct DeviceCredentials {
  std::string deviceId;
  std::string password;
};

// Whom a bearer token speaks for.
struct TokenOwner {
  std::string deviceId;
  std::optional<std::string> userId;
};

class Accounts {
 public:
  // How long a published presence counts when it is not renewed: twice the
  // clients' re-publishing period.
  static constexpr double kPresenceSeconds = 600;

  Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Registers a device described by `record` (the members of the request:
  // profile, push id, device facts) with a fresh id and password.
  DeviceCredentials createDevice(const platform::Dictionary& record);
  // Merges the members of `record` into the device's (profile, push id,
  // device facts); false for an unknown device.
  bool updateDevice(const std::string& deviceId, const platform::Dictionary& record);
  // The device's own members ("app_version", ...); null for an unknown one.
  platform::Value deviceRecord(const std::string& deviceId) const;
  std::optional<PeerDevice> peer(const std::string& deviceId) const;
  bool checkPassword(const std::string& deviceId, const std::string& password) const;
  // Drops the device: its credentials stop working and its tokens too.
  void forgetDevice(const std::string& deviceId);
  // The md5 (lower-case hex) of a phone number that friend searches match.
  void setPhoneDigest(const std::string& deviceId, std::string md5Hex);

  std::string issueToken(const std::string& deviceId, std::optional<std::string> userId = std::nullopt);
  std::optional<TokenOwner> tokenOwner(const std::string& token) const;
  void revokeToken(const std::string& token);
  // Every token, or those of one device.
  void revokeTokens(const std::optional<std::string>& deviceId);

  void publishPresence(const std::string& deviceId, platform::Date now);
  void closePresence(const std::string& deviceId);
  // Devices present at `now`, other than `deviceId`; those in `preferred`
  // first, in that order, then the rest by id.
  std::vector<PeerDevice> nearby(const std::string& deviceId, const std::vector<std::string>& preferred,
                                 platform::Date now) const;
  // Registered devices named in `deviceIds` or whose phone digest is in
  // `phoneDigests`, each once, in the order they were asked for.
  std::vector<PeerDevice> friends(const std::vector<std::string>& deviceIds,
                                  const std::vector<std::string>& phoneDigests) const;

 private:
  struct Device {
    platform::Bytes salt;
    platform::Bytes passwordDigest;
    platform::Dictionary record;
    std::string phoneDigest;
    std::optional<platform::Date> presentSince;
  };
  std::optional<PeerDevice> peerLocked(const std::string& deviceId) const;

  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::map<std::string, TokenOwner> tokens_;  // by digest of the token
};

}  // namespace fvtest
