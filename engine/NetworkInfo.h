#pragma once
// NetworkInfo describes how the device is connected: "wifi" or "mobile"
// (a computer: "wifi" or "ethernet", by the interface it uses), its IPv4
// address on its own network, the current Wi-Fi network's BSSID (from the
// platform's Wi-Fi provider; absent without one) and a port it could listen
// on. getListenPort() only probes: the device never accepts connections.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/BaseInfo.h"

namespace fv {

class NetworkInfo : public BaseInfo {
 public:
  static std::shared_ptr<NetworkInfo> getInstance();

  // "network_type", "device_ip", "bssid" and "listen_port", each when known.
  platform::Dictionary toDictionary() const override;

  // The first of `candidates` that a socket could bind on any local address
  // and listen on; 0 when none could.
  static int getListenPort(std::span<const int> candidates = kListenPorts);
  // "wifi" or "mobile" while the network is reachable; on a computer, the
  // kind of the interface of getIPAddress() ("wifi" or "ethernet").
  static std::optional<std::string> getNetworkState();
  // The BSSID of the first Wi-Fi interface joined to a network.
  static std::optional<std::string> fetchSSIDInfo();
  // The IPv4 address, dotted, the system sends to the internet from (the
  // interface of its default route), else that of the first interface that
  // is up, running and not a loopback one.
  static std::optional<std::string> getIPAddress();

  static constexpr int kListenPortList[] = {8080, 8000, 8888, 5223};
  static constexpr std::span<const int> kListenPorts{kListenPortList};

  std::optional<std::string> networkType;
  std::optional<std::string> ipAddress;
  std::optional<std::string> bssid;
  int port = 0;
};

}  // namespace fv
