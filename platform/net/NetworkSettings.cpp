/*
 * Holds the process-wide trust and connect-override settings in one heap-allocated Settings behind
 * a single mutex. Every setter and getter takes that lock, and getters return copies, so a caller
 * works on a snapshot that later changes do not touch. Overrides are keyed by host, compared in
 * any case, and by exact port.
 */
#include "platform/net/NetworkSettings.h"

#include <algorithm>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

struct Settings {
  Mutex mutex;
  std::string trustedFile GUARDED_BY(mutex);
  std::string trustedDirectory GUARDED_BY(mutex);
  std::vector<NetworkSettings::ConnectOverride> overrides GUARDED_BY(mutex);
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
  MutexLock lock(settings().mutex);
  settings().trustedFile = std::move(pemPath);
}

std::string NetworkSettings::trustedCertificatesFile() {
  MutexLock lock(settings().mutex);
  return settings().trustedFile;
}

void NetworkSettings::setTrustedCertificatesDirectory(std::string directory) {
  MutexLock lock(settings().mutex);
  settings().trustedDirectory = std::move(directory);
}

std::string NetworkSettings::trustedCertificatesDirectory() {
  MutexLock lock(settings().mutex);
  return settings().trustedDirectory;
}

void NetworkSettings::addConnectOverride(ConnectOverride entry) {
  MutexLock lock(settings().mutex);
  auto& list = settings().overrides;
  // Erasing before appending keeps at most one entry per endpoint, and a replaced override moves
  // to the end of the list.
  std::erase_if(list, [&](const ConnectOverride& o) { return sameOverrideEndpoint(o, entry.host, entry.port); });
  list.push_back(std::move(entry));
}

void NetworkSettings::removeConnectOverride(const std::string& host, int port) {
  MutexLock lock(settings().mutex);
  std::erase_if(settings().overrides, [&](const ConnectOverride& o) { return sameOverrideEndpoint(o, host, port); });
}

void NetworkSettings::clearConnectOverrides() {
  MutexLock lock(settings().mutex);
  settings().overrides.clear();
}

std::vector<NetworkSettings::ConnectOverride> NetworkSettings::connectOverrides() {
  MutexLock lock(settings().mutex);
  return settings().overrides;
}

}  // namespace platform
