/*
 * Shares one TestCertificateAuthority among all living SharedTestTrust objects through a
 * never-destroyed record of the authority and a holder count, both under one mutex. The
 * constructor makes the authority when there is none and points the process trust at it; the
 * destructor counts down, and the last holder clears that trust.
 */
#include "testing/SharedTestTrust.h"

#include <mutex>

#include "platform/net/NetworkSettings.h"

namespace fvtest {

namespace {

struct SharedAuthority {
  std::mutex mutex;
  std::shared_ptr<TestCertificateAuthority> authority;  // guarded by mutex
  int holders = 0;                                      // guarded by mutex
};

SharedAuthority& sharedAuthority() {
  // Never destroyed: a holder living in a static may go after it otherwise.
  static auto* shared = new SharedAuthority;
  return *shared;
}

}  // namespace

SharedTestTrust::SharedTestTrust() {
  auto& shared = sharedAuthority();
  std::lock_guard lock(shared.mutex);
  // A holder made after the last one went finds the pointer reset and gets a fresh authority, with
  // a new directory and certificate file.
  if (!shared.authority) shared.authority = std::make_shared<TestCertificateAuthority>();
  authority_ = shared.authority;
  ++shared.holders;
  platform::NetworkSettings::setTrustedCertificatesFile(authority_->certificateFile());
}

SharedTestTrust::~SharedTestTrust() {
  auto& shared = sharedAuthority();
  std::lock_guard lock(shared.mutex);
  if (--shared.holders > 0) return;
  // The trust is cleared only while it still names this authority's file, so a trust a test set
  // meanwhile is left alone.
  if (platform::NetworkSettings::trustedCertificatesFile() == authority_->certificateFile())
    platform::NetworkSettings::setTrustedCertificatesFile("");
  // The authority itself goes when this holder's own authority_ is released after the destructor
  // body.
  shared.authority.reset();
}

const std::string& SharedTestTrust::certificateFile() const { return authority_->certificateFile(); }

ServerCertificate SharedTestTrust::issueServerCertificate(const std::vector<std::string>& extraDnsNames) {
  auto& shared = sharedAuthority();
  // The mutex serialises issuing, because every holder issues from the same authority and its
  // count of issued files.
  std::lock_guard lock(shared.mutex);
  return authority_->issueServerCertificate(extraDnsNames);
}

}  // namespace fvtest
