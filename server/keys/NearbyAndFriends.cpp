#include "server/keys/NearbyAndFriends.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Try.h"
#include "platform/security/Encoding.h"
#include "server/http/RateLimiter.h"

namespace fvserver::keyservice {
namespace {

constexpr int64_t kNearbyHandleReuseSeconds = kNearbyHandleSeconds / 2;

// The texts of `array`, at most `most` of them.
std::vector<std::string> texts(const platform::Value& array, size_t most) {
  std::vector<std::string> result;
  if (!array.isArray()) return result;
  for (const auto& item : array.asArray()) {
    if (item.isString() && result.size() < most) result.push_back(item.asString());
  }
  return result;
}

// A member that is text of at most `most` bytes, or "".
std::string shortText(const platform::Dictionary& body, std::string_view name, size_t most) {
  const platform::Value& value = body.get(name);
  if (!value.isString() || value.asString().size() > most) return "";
  return value.asString().str();
}

// Private IPv4 ranges (10/8, 172.16/12, 192.168/16, link-local 169.254/16):
// a client seen from one of them is on a network the server is on itself.
bool isPrivateIpv4(const unsigned char* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The group of client addresses whose devices count as seen together: a
// private IPv4 address's /24 (a server on that LAN sees each host's own
// address), an IPv6 address's /64 (one link), or a public IPv4 address
// itself (the hosts behind one NAT).
std::string nearbyGroup(const std::string& clientAddress) {
  const std::string group = addressGroup(clientAddress);
  unsigned char a[4];
  if (::inet_pton(AF_INET, group.c_str(), a) != 1 || !isPrivateIpv4(a)) return group;
  return platform::format("%d.%d.%d.0/24", a[0], a[1], a[2]);
}

// Where the server sees a publish or a search come from, and what the device
// tells of its own network (which only ever narrows what the server saw).
DevicePresence presenceOf(const platform::Dictionary& body, const std::string& clientAddress, size_t mostText) {
  DevicePresence presence;
  presence.address = nearbyGroup(clientAddress);
  presence.deviceIp = shortText(body, "device_ip", mostText);
  presence.networkType = shortText(body, "network_type", mostText);
  const platform::Value& port = body.get("listen_port");
  if (port.isInt() && port.asInt() > 0 && port.asInt() <= 65535) presence.listenPort = port.asInt();
  return presence;
}

// Whether two devices' own addresses are on one LAN: the same IPv4 /24 or
// IPv6 /64 (a device tells its address, not its netmask). Either unknown: yes.
bool sameSubnet(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return true;
  unsigned char a[16], b[16];
  if (::inet_pton(AF_INET, first.c_str(), a) == 1 && ::inet_pton(AF_INET, second.c_str(), b) == 1) {
    return std::equal(a, a + 3, b);
  }
  if (::inet_pton(AF_INET6, first.c_str(), a) == 1 && ::inet_pton(AF_INET6, second.c_str(), b) == 1) {
    return std::equal(a, a + 8, b);
  }
  return false;
}

// Near: seen from one address group. Behind one public IPv4 address (a
// NAT, perhaps a carrier's that many homes share) the devices' own
// addresses must be on one LAN too, when both tell one; what a device tells
// narrows, and nothing it tells (a Wi-Fi network, a place) ever widens.
bool near(const DevicePresence& searcher, const DevicePresence& other) {
  if (searcher.address.empty() || searcher.address != other.address) return false;
  const bool sawTheLan = searcher.address.find('/') != std::string::npos;
  return sawTheLan || sameSubnet(searcher.deviceIp, other.deviceIp);
}

}  // namespace

Reply NearbyAndFriends::publishNearby(Call& call) {
  auto device = FERRO_TRY(context_.store.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  device->presentSince = context_.clock.unixNow();
  device->presence = presenceOf(call.body, call.request.clientAddress, context_.settings.maxPresenceTextBytes);
  FERRO_TRY(context_.store.updateDevice(*device));
  return json(200, {});
}

Reply NearbyAndFriends::closeNearby(Call& call) {
  auto device = FERRO_TRY(context_.store.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  device->presentSince = 0;
  FERRO_TRY(context_.store.updateDevice(*device));
  return json(200, {});
}

// Only devices seen together with the searcher are listed (near()), each by
// the name the searcher may push to: a friend's own id (a friend search named
// it to the searcher), anyone else's a handle of the searcher's own that
// lapses. "prefer_ids" puts those of them listed under those names first,
// and reveals nothing else.
Reply NearbyAndFriends::searchNearby(Call& call) {
  const ServerSettings& settings = context_.settings;
  Store& store = context_.store;
  // Each search reads the store and lists devices: budgeted, per device and
  // per address, far above what a person's application asks.
  const auto monotonicNow = context_.clock.monotonicNow();
  if (auto refused = context_.refusedFor(
          context_.budgets.searchNearby(call.request.clientAddress, call.deviceId, monotonicNow))) {
    return std::move(*refused);
  }
  const DevicePresence searcher = presenceOf(call.body, call.request.clientAddress, settings.maxPresenceTextBytes);
  const int64_t now = context_.clock.unixNow();
  auto candidates = FERRO_TRY(store.nearbyCandidates(NearbyQuery{now - settings.presenceSeconds, searcher.address}));
  auto held = FERRO_TRY(store.nearbyHandles(call.deviceId, now - kNearbyHandleReuseSeconds));
  std::vector<std::pair<DeviceRecord, std::string>> present;
  for (auto& device : candidates) {
    if (device.id == call.deviceId || !near(searcher, device.presence)) continue;
    FERRO_TRY(bool befriended, store.mayReach(call.deviceId, device.id, now - kReachSeconds));
    std::string name = device.id;
    if (!befriended) {
      auto found = std::find_if(held.begin(), held.end(),
                                [&](const NearbyHandle& handle) { return handle.target == device.id; });
      if (found != held.end()) {
        name = found->handle;
      } else {
        FERRO_TRY(const std::string drawn, drawHex(16));
        NearbyHandle made{std::string(kNearbyHandlePrefix) + drawn, call.deviceId, device.id, now};
        FERRO_TRY(store.insertNearbyHandle(made));
        name = made.handle;
      }
    }
    present.emplace_back(std::move(device), std::move(name));
  }
  std::vector<std::pair<DeviceRecord, std::string>> peers;
  auto add = [&](const std::string& name) {
    if (std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return peer.second == name; })) return;
    auto found = std::find_if(present.begin(), present.end(), [&](const auto& peer) { return peer.second == name; });
    if (found != present.end()) peers.push_back(*found);
  };
  for (const auto& name : texts(call.body.get("prefer_ids"), settings.maxSearchedIds)) add(name);
  for (const auto& device : present) add(device.second);
  return json(200, {{"device", peerList(peers)}});
}

Reply NearbyAndFriends::searchFriends(Call& call) {
  const size_t most = context_.settings.maxSearchedIds;
  std::vector<DeviceRecord> peers;
  auto add = [&](DeviceRecord device) {
    if (std::none_of(peers.begin(), peers.end(), [&](const DeviceRecord& peer) { return peer.id == device.id; })) {
      peers.push_back(std::move(device));
    }
  };
  for (const auto& id : texts(call.body.get("device"), most)) {
    auto device = FERRO_TRY(context_.store.device(id));
    if (device) add(std::move(*device));
  }
  for (const auto& digest : texts(call.body.get("phone"), most)) {
    if (digest.empty()) continue;
    auto devices = FERRO_TRY(context_.store.devicesWithPhoneDigest(digest));
    for (auto& device : devices) add(std::move(device));
  }
  FERRO_TRY(rememberReach(call.deviceId, peers));
  std::vector<std::pair<DeviceRecord, std::string>> named;
  for (auto& peer : peers) named.emplace_back(peer, peer.id);
  return json(200, {{"device", peerList(named)}});
}

platform::Status NearbyAndFriends::rememberReach(const std::string& deviceId, const std::vector<DeviceRecord>& named) {
  std::vector<std::string> ids;
  for (const auto& device : named) {
    if (device.id != deviceId) ids.push_back(device.id);
  }
  return context_.store.rememberReach(deviceId, ids, context_.clock.unixNow());
}

platform::Value NearbyAndFriends::peerList(const std::vector<std::pair<DeviceRecord, std::string>>& named) const {
  platform::Array list;
  for (const auto& [device, id] : named) {
    // Devices tell their model, not a name of their own. Member by member,
    // as in RecordText.cpp (GCC 12's false uninitialised warning).
    platform::Dictionary peer;
    peer.set("profile_name", device.record.get("profile_name").asString().str());
    peer.set("device_name", device.record.get("model_number").asString().str());
    peer.set("device_id", id);
    peer.set("os_type", device.record.get("os_type").asString().str());
    peer.set("has_pushid", !device.record.get("push_id").asString().empty());
    // Checked again on the way out: a record kept before keys were checked
    // hands on nothing but exactly 32 bytes.
    if (auto key = b64uOfSize(device.record.get("public_key"), kDevicePublicKeyBytes)) {
      peer.set("public_key", platform::base64Encode(*key, platform::Base64Alphabet::UrlSafe,
                                                    platform::Base64Padding::Unpadded));
    }
    list.emplace_back(std::move(peer));
  }
  return list;
}

}  // namespace fvserver::keyservice
