/*
 * Answers Wi-Fi queries from one process-wide interface provider, asking it afresh on every call:
 * names come in the provider's order, and network information comes from the first interface whose
 * name matches.
 */
#include "platform/device/WiFi.h"

namespace platform {

Provider<std::vector<WiFiInterface>>& wifiProvider() {
  static Provider<std::vector<WiFiInterface>> provider;
  return provider;
}

std::vector<std::string> supportedWiFiInterfaces() {
  std::vector<std::string> names;
  for (auto& interface : wifiProvider().get()) names.push_back(std::move(interface.name));
  return names;
}

Value currentNetworkInfo(const std::string& interfaceName) {
  for (auto& interface : wifiProvider().get())
    if (interface.name == interfaceName) return std::move(interface.currentNetwork);
  // A name that matches no interface gives a null Value.
  return Value();
}

}  // namespace platform
