#include "platform/net/NetworkSettings.h"

#include <algorithm>
#include <mutex>

#include "platform/core/Strings.h"

namespace platform {

namespace {

struct Settings {
  std::mutex mutex;
  std::string trustedFile;
  std::string trustedDirectory;
  std::vector<NetworkSettings::ConnectOverride> overrides;
};

Settings& settings() {
  // Never destroyed: the network thread reads it until the process is gone.
  static auto* s = new Settings;
  return *s;
}

bool sameOverrideEndpoint(const NetworkSettings::ConnectOverride& entry, std::string_view host, int port) {
  return entry.port == port && equalsIgnoringCase(entry.host, host);
}

}  // namespace

void NetworkSettings::setTrustedCertificatesFile(std::string pemPath) {
  std::lock_guard lock(settings().mutex);
  settings().trustedFile = std::move(pemPath);
}

std::string NetworkSettings::trustedCertificatesFile() {
  std::lock_guard lock(settings().mutex);
  return settings().trustedFile;
}

void NetworkSettings::setTrustedCertificatesDirectory(std::string directory) {
  std::lock_guard lock(settings().mutex);
  settings().trustedDirectory = std::move(directory);
}

std::string NetworkSettings::trustedCertificatesDirectory() {
  std::lock_guard lock(settings().mutex);
  return settings().trustedDirectory;
}

void NetworkSettings::addConnectOverride(ConnectOverride entry) {
  std::lock_guard lock(settings().mutex);
  auto& list = settings().overrides;
  std::erase_if(list, [&](const ConnectOverride& o) { return sameOverrideEndpoint(o, entry.host, entry.port); });
  list.push_back(std::move(entry));
}

void NetworkSettings::removeConnectOverride(const std::string& host, int port) {
  std::lock_guard lock(settings().mutex);
  std::erase_if(settings().overrides, [&](const ConnectOverride& o) { return sameOverrideEndpoint(o, host, port); });
}

void NetworkSettings::clearConnectOverrides() {
  std::lock_guard lock(settings().mutex);
  settings().overrides.clear();
}

std::vector<NetworkSettings::ConnectOverride> NetworkSettings::connectOverrides() {
  std::lock_guard lock(settings().mutex);
  return settings().overrides;
}

}  // namespace platform
