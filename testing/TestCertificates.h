#pragma once
// TestCertificateAuthority makes, at run time, a certificate authority and
// server certificates signed by it, so that TLS tests verify certificates
// for real: a client trusts exactly this CA through certificateFile(), and a
// second authority (simply another instance) stands for one it must refuse.
// Nothing is checked in; the files live in the authority's own temporary
// directory and are removed with it, so a server must load them (it does on
// construction) while the authority is alive.
//
// Keys are EC P-256, signatures SHA-256.

#include <memory>
#include <string>
#include <vector>

#include "testing/TemporaryDirectory.h"

namespace fvtest {

// PEM files of a server's certificate and its unencrypted private key.
struct ServerCertificate {
  std::string certificateFile;
  std::string privateKeyFile;
};

class TestCertificateAuthority {
 public:
  // Throws std::runtime_error when OpenSSL or the file system fails.
  explicit TestCertificateAuthority(std::string commonName = "ferrovane test CA");
  ~TestCertificateAuthority();

  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's certificate (PEM), for a client to trust.
  const std::string& certificateFile() const { return certificateFile_; }

  // A certificate for "localhost" and 127.0.0.1 plus `extraDnsNames` (for
  // example "ks.example.test", reached through the client's own resolving).
  ServerCertificate issueServerCertificate(const std::vector<std::string>& extraDnsNames = {});

 private:
  struct Keys;

  TemporaryDirectory directory_;
  std::unique_ptr<Keys> keys_;
  std::string certificateFile_;
  int issued_ = 0;
};

}  // namespace fvtest
