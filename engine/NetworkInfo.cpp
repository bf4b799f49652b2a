/*
 * Gathers the device's network facts for the info record: local address, a usable listen port, the
 * network type and the Wi-Fi BSSID. toDictionary adds only what was found. The address, the port
 * and a computer's network type come from sockets and the interface list. On other devices the
 * type comes from Reachability, and the BSSID comes from the platform's Wi-Fi info.
 */
#include "engine/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "engine/Reachability.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/device/WiFi.h"

namespace fv {

std::shared_ptr<NetworkInfo> NetworkInfo::getInstance() {
  auto info = std::make_shared<NetworkInfo>();
  info->ipAddress = getIPAddress();
  info->port = getListenPort();
  info->networkType = getNetworkState();
  info->bssid = fetchSSIDInfo();
  return info;
}

platform::Dictionary NetworkInfo::toDictionary() const {
  platform::Dictionary d = baseDictionary();
  if (networkType) d.set("network_type", *networkType);
  if (ipAddress) d.set("device_ip", *ipAddress);
  if (bssid) d.set("bssid", *bssid);
  // 0 means no candidate port could be bound, so it is left out.
  if (port != 0) d.set("listen_port", port);
  return d;
}

namespace {

// The local address and interface the system would send to the internet
// from: a UDP socket "connected" to a documentation address takes the
// default route's source address, and no packet leaves. Without a default
// route (a LAN alone), the first interface that is up, running and not a
// loopback one.
struct LocalAddress {
  std::string address;
  std::string interfaceName;
};

// Connecting a UDP socket only records its peer; getsockname then gives the source address the
// route chose. INADDR_ANY coming back counts as no route.
std::optional<in_addr> defaultRouteSource() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool found = connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                     local.sin_addr.s_addr != htonl(INADDR_ANY);
  // The socket is closed on every path once it was created, whether or not a source was found.
  close(fd);
  return found ? std::optional(local.sin_addr) : std::nullopt;
}

std::optional<LocalAddress> localAddress() {
  const auto routed = defaultRouteSource();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<LocalAddress> found;
  // The loop stops at the first match, because !found turns false.
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (routed ? in->sin_addr.s_addr != routed->s_addr
               : (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING))
      continue;
    char text[INET_ADDRSTRLEN];
    // A failed inet_ntop leaves found empty, and the search moves on to the next interface.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = LocalAddress{text, a->ifa_name};
  }
  // The address and name were copied into std::string members, so releasing the list leaves found
  // intact.
  freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<std::string> NetworkInfo::getIPAddress() {
  if (auto local = localAddress()) return local->address;
  return std::nullopt;
}

// Tries each candidate in order, binding it on all IPv4 addresses and listening, then closes the
// socket either way. It returns the first port that worked, or 0 when none did.
int NetworkInfo::getListenPort(std::span<const int> candidates) {
  for (int port : candidates) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool usable =
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (usable) return port;
  }
  return 0;
}

std::optional<std::string> NetworkInfo::getNetworkState() {
  // On a computer the type follows the address's interface: a wireless entry under /sys/class/net
  // makes it wifi, for example wlan0; anything else is ethernet. The error_code overload does not
  // throw, and an error counts as ethernet.
  if (platform::Device::current().isComputer()) {
    const auto local = localAddress();
    if (!local) return std::nullopt;
    std::error_code error;
    return std::filesystem::exists("/sys/class/net/" + local->interfaceName + "/wireless", error) ? "wifi"
                                                                                                  : "ethernet";
  }
  auto reachability = Reachability::reachabilityForInternetConnection();
  if (!reachability) return std::nullopt;
  reachability->startNotifier();
  switch (reachability->currentReachabilityStatus()) {
    case NetworkStatus::ReachableViaWiFi: return "wifi";
    case NetworkStatus::ReachableViaWWAN: return "mobile";
    // Any status other than WiFi or WWAN gives no network type.
    default: return std::nullopt;
  }
}

std::optional<std::string> NetworkInfo::fetchSSIDInfo() {
  const auto interfaces = platform::supportedWiFiInterfaces();
  platform::Array names(interfaces.begin(), interfaces.end());
  // Logs the supported interface list, then each interface's info as it is read.
  platform::logf("%s: Supported interfaces: %@", "fetchSSIDInfo", platform::Value(std::move(names)));
  for (const auto& name : interfaces) {
    const platform::Value info = platform::currentNetworkInfo(name);
    platform::logf("%s: %@ => %@", "fetchSSIDInfo", name, info);
    // The first interface with non-empty info decides: a BSSID that is not a string gives nullopt,
    // and no later interface is tried.
    if (info.count() == 0) continue;
    const platform::Value& bssid = info["BSSID"];
    return bssid.isString() ? std::optional(bssid.asString()) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace fv
