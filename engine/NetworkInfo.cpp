#include "engine/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/Reachability.h"
#include "platform/core/Log.h"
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
  if (port != 0) d.set("listen_port", port);
  return d;
}

std::optional<std::string> NetworkInfo::getIPAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (std::strcmp(a->ifa_name, "en0") != 0 && std::strcmp(a->ifa_name, "eth0") != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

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
  auto reachability = Reachability::reachabilityForInternetConnection();
  if (!reachability) return std::nullopt;
  reachability->startNotifier();
  switch (reachability->currentReachabilityStatus()) {
    case NetworkStatus::ReachableViaWiFi: return "wifi";
    case NetworkStatus::ReachableViaWWAN: return "mobile";
    default: return std::nullopt;
  }
}

std::optional<std::string> NetworkInfo::fetchSSIDInfo() {
  const auto interfaces = platform::supportedWiFiInterfaces();
  platform::Array names(interfaces.begin(), interfaces.end());
  platform::logf("%s: Supported interfaces: %@", "fetchSSIDInfo", platform::Value(std::move(names)));
  for (const auto& name : interfaces) {
    const platform::Value info = platform::currentNetworkInfo(name);
    platform::logf("%s: %@ => %@", "fetchSSIDInfo", name, info);
    if (info.count() == 0) continue;
    const platform::Value& bssid = info["BSSID"];
    return bssid.isString() ? std::optional(bssid.asString()) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace fv
