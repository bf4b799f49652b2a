#pragma once
// The Wi-Fi interfaces the device supports and the network each one is
// joined to, as the phone platform's network configuration would report
// them. The network information of an interface is a dictionary with members
// such as "SSID" and "BSSID" (a member may hold any kind of value; callers
// check). This machine reports no Wi-Fi interface unless a provider function
// is installed (wifiProvider()).

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/device/Provider.h"

namespace platform {

struct WiFiInterface {
  std::string name;
  // The current network's information; null when not joined to a network.
  Value currentNetwork;
};

std::vector<std::string> supportedWiFiInterfaces();
// Null for an interface that is not listed or not joined to a network.
Value currentNetworkInfo(const std::string& interfaceName);

Provider<std::vector<WiFiInterface>>& wifiProvider();

}  // namespace platform
