/*
 * Keeps devices and tokens in two maps under one mutex: devices by id, each with a salted password
 * digest, the record it sent, a phone digest and the time of its last presence, and tokens by the
 * hex SHA-256 of the token, with the device and optional user they speak for. Public members take
 * mutex_ once and do all their work under it. peerLocked expects the lock already held, so nearby
 * and friends build their whole result under a single lock. forgetDevice drops the device first
 * and only then calls revokeTokens, which takes the lock itself.
 */
#include "testing/keyserver/Accounts.h"

#include <algorithm>

#include "platform/core/Data.h"
#include "platform/security/Digest.h"
#include "platform/security/SecureMemory.h"
#include "testing/keyserver/RandomText.h"

namespace fvtest {
namespace {

// The salt goes in with the password, so two devices with the same password keep different digests
// when their salts differ.
platform::Bytes saltedDigest(const platform::Bytes& salt, const std::string& password) {
  return platform::saltedSha256(salt, platform::byteView(password));
}

// Hex text of the SHA-256, used as the key of tokens_. issueToken, tokenOwner and revokeToken all
// go through it, so they find the same entry for the same token.
std::string tokenDigest(const std::string& token) {
  return platform::hexEncode(platform::sha256(platform::byteView(token)));
}

std::string text(const platform::Dictionary& record, std::string_view member) {
  return record.get(member).asString();
}

}  // namespace

DeviceCredentials Accounts::createDevice(const platform::Dictionary& record) {
  // The password is handed out here once; from now on the device keeps only its salted digest.
  DeviceCredentials credentials{randomHex(8), randomHex(16)};
  Device device;
  // The salt is the bytes of a random hex text, drawn afresh for each device.
  device.salt = platform::toBytes(randomHex(16));
  device.passwordDigest = saltedDigest(device.salt, credentials.password);
  device.record = record;
  // Hashing is done before the lock is taken, so other threads are not held up while it runs.
  std::lock_guard lock(mutex_);
  while (devices_.contains(credentials.deviceId)) credentials.deviceId = randomHex(8);
  devices_.emplace(credentials.deviceId, std::move(device));
  return credentials;
}

bool Accounts::updateDevice(const std::string& deviceId, const platform::Dictionary& record) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return false;
  // Members named in `record` overwrite the device's own. Members it leaves out keep their values,
  // and nothing is ever removed.
  for (const auto& [member, value] : record) found->second.record.set(member, value);
  return true;
}

platform::Value Accounts::deviceRecord(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(deviceId);
  // A null Value for an unknown id; otherwise the whole stored record.
  return found == devices_.end() ? platform::Value() : platform::Value(found->second.record);
}

std::optional<PeerDevice> Accounts::peer(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  return peerLocked(deviceId);
}

// The caller must already hold mutex_, as peer, nearby and friends do.
std::optional<PeerDevice> Accounts::peerLocked(const std::string& deviceId) const {
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return std::nullopt;
  const platform::Dictionary& record = found->second.record;
  // Devices tell their model, not a name of their own.
  return PeerDevice{text(record, "profile_name"), text(record, "model_number"), deviceId, text(record, "os_type"),
                    !text(record, "push_id").empty()};
}

bool Accounts::checkPassword(const std::string& deviceId, const std::string& password) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return false;
  // The digest is recomputed with the device's own salt and compared in constant time. An unknown
  // device gives false without any hashing.
  return platform::constantTimeEquals(saltedDigest(found->second.salt, password), found->second.passwordDigest);
}

void Accounts::forgetDevice(const std::string& deviceId) {
  {
    // The lock ends before revokeTokens, which takes mutex_ again; std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    devices_.erase(deviceId);
  }
  revokeTokens(deviceId);
}

void Accounts::setPhoneDigest(const std::string& deviceId, std::string md5Hex) {
  std::lock_guard lock(mutex_);
  // For an unknown device nothing is stored.
  if (auto found = devices_.find(deviceId); found != devices_.end()) found->second.phoneDigest = std::move(md5Hex);
}

std::string Accounts::issueToken(const std::string& deviceId, std::optional<std::string> userId) {
  // The token is drawn before the lock is taken. Only its digest is stored; the token itself is
  // returned once.
  std::string token = randomHex(24);
  std::lock_guard lock(mutex_);
  tokens_[tokenDigest(token)] = TokenOwner{deviceId, std::move(userId)};
  return token;
}

std::optional<TokenOwner> Accounts::tokenOwner(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = tokens_.find(tokenDigest(token));
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

void Accounts::revokeToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(tokenDigest(token));
}

void Accounts::revokeTokens(const std::optional<std::string>& deviceId) {
  std::lock_guard lock(mutex_);
  // With no device given, every entry matches and all tokens go.
  std::erase_if(tokens_, [&](const auto& entry) { return !deviceId || entry.second.deviceId == *deviceId; });
}

void Accounts::publishPresence(const std::string& deviceId, platform::Date now) {
  std::lock_guard lock(mutex_);
  // A renewed presence replaces the earlier time, so the window of kPresenceSeconds starts again
  // from `now`.
  if (auto found = devices_.find(deviceId); found != devices_.end()) found->second.presentSince = now;
}

void Accounts::closePresence(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  if (auto found = devices_.find(deviceId); found != devices_.end()) found->second.presentSince.reset();
}

std::vector<PeerDevice> Accounts::nearby(const std::string& deviceId, const std::vector<std::string>& preferred,
                                         platform::Date now) const {
  std::lock_guard lock(mutex_);
  // Counts a device only if it is not the asker, is registered, has published, and published less
  // than kPresenceSeconds ago. Example: published at 1000, it counts at 1599 but not at 1600.
  auto present = [&](const std::string& id) {
    auto found = devices_.find(id);
    return id != deviceId && found != devices_.end() && found->second.presentSince &&
           now.secondsSince(*found->second.presentSince) < kPresenceSeconds;
  };
  std::vector<PeerDevice> peers;
  std::vector<std::string> listed;
  auto add = [&](const std::string& id) {
    // `listed` keeps each id once. A preferred id that repeats, or comes again in the pass over
    // the map, is skipped.
    if (!present(id) || std::find(listed.begin(), listed.end(), id) != listed.end()) return;
    listed.push_back(id);
    // Never empty here: present() has already found the id in devices_.
    peers.push_back(*peerLocked(id));
  };
  for (const auto& id : preferred) add(id);
  // std::map iterates in ascending id order, which gives the "rest by id" part of the result.
  for (const auto& [id, device] : devices_) add(id);
  return peers;
}

std::vector<PeerDevice> Accounts::friends(const std::vector<std::string>& deviceIds,
                                          const std::vector<std::string>& phoneDigests) const {
  std::lock_guard lock(mutex_);
  std::vector<PeerDevice> peers;
  std::vector<std::string> listed;
  auto add = [&](const std::string& id) {
    if (!devices_.contains(id) || std::find(listed.begin(), listed.end(), id) != listed.end()) return;
    listed.push_back(id);
    peers.push_back(*peerLocked(id));
  };
  for (const auto& id : deviceIds) add(id);
  for (const auto& digest : phoneDigests) {
    for (const auto& [id, device] : devices_) {
      // Digests are taken in the order asked, and for each one the devices in id order. A device
      // whose digest was never set is skipped even when the asked digest is empty.
      if (!device.phoneDigest.empty() && device.phoneDigest == digest) add(id);
    }
  }
  return peers;
}

}  // namespace fvtest
