#pragma once
// Process-wide settings of URL loading, read when a load starts (so a change
// applies to loads started after it). Safe from any thread.
//
// Both exist for tests and stand-ins: a test trusts the CA it made at test
// time, and code whose host names are fixed reaches a server on the loopback
// interface. Certificates are always verified, chain and host name alike;
// nothing here turns that off.

#include <string>
#include <vector>

namespace platform {

class NetworkSettings {
 public:
  // A connection to `host`:`port` goes to `targetHost`:`targetPort`
  // instead; the URL, the "Host" field and the TLS host name check keep
  // `host`.
  struct ConnectOverride {
    std::string host;
    int port = 0;
    std::string targetHost;
    int targetPort = 0;
  };

  // Certificates of this PEM file are trusted as roots beside the system's;
  // empty for the system's alone.
  static void setTrustedCertificatesFile(std::string pemPath);
  static std::string trustedCertificatesFile();
  // A directory of hashed certificate names (as c_rehash makes them) whose
  // certificates are trusted as roots; empty for the system's.
  static void setTrustedCertificatesDirectory(std::string directory);
  static std::string trustedCertificatesDirectory();

  // Replaces an override for the same host and port.
  static void addConnectOverride(ConnectOverride entry);
  // Drops the override for that host (any case) and port, leaving the
  // others in place.
  static void removeConnectOverride(const std::string& host, int port);
  static void clearConnectOverrides();
  static std::vector<ConnectOverride> connectOverrides();
};

}  // namespace platform
