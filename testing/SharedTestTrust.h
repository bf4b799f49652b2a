#pragma once
// SharedTestTrust lets stand-ins of several services live at once although
// the trusted CA is one process-wide setting: every holder issues its
// server certificates from the same test authority, and while one holder
// lives that authority is the trusted one. The authority is made with the
// first holder and goes (its files removed, the trust cleared) with the
// last, so the next test starts with a fresh one.
//
// Easy to get wrong: a test that sets a trust of its own while a holder
// lives replaces the shared one for every holder; the trust is put back
// only when the next holder is made.

#include <memory>
#include <string>
#include <vector>

#include "testing/TestCertificates.h"

namespace fvtest {

class SharedTestTrust {
 public:
  SharedTestTrust();
  ~SharedTestTrust();
  SharedTestTrust(const SharedTestTrust&) = delete;
  SharedTestTrust& operator=(const SharedTestTrust&) = delete;

  // The shared authority's certificate (PEM).
  const std::string& certificateFile() const;
  // A certificate of the shared authority for "localhost", 127.0.0.1 and
  // `extraDnsNames`. Any thread.
  ServerCertificate issueServerCertificate(const std::vector<std::string>& extraDnsNames = {});

 private:
  std::shared_ptr<TestCertificateAuthority> authority_;
};

}  // namespace fvtest
