/*
 * Tests the sharing of one authority across holders: the trust stays set while any holder lives,
 * the last holder removes both trust and file, and a later holder gets a different file; a second
 * test covers removing connect overrides.
 */
#include "testing/SharedTestTrust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/net/NetworkSettings.h"

namespace fvtest {
namespace {

using platform::NetworkSettings;

TEST(SharedTestTrust, HoldersShareOneTrustedAuthorityUntilTheLastGoes) {
  auto first = std::make_unique<SharedTestTrust>();
  const std::string file = first->certificateFile();
  std::optional<SharedTestTrust> second;
  second.emplace();
  EXPECT_EQ(second->certificateFile(), file);
  EXPECT_EQ(NetworkSettings::trustedCertificatesFile(), file);

  first.reset();
  EXPECT_EQ(NetworkSettings::trustedCertificatesFile(), file) << "a holder still lives";
  EXPECT_TRUE(std::filesystem::exists(file));
  // The last holder: from here the trust is empty and the authority's directory is gone.
  second.reset();
  EXPECT_EQ(NetworkSettings::trustedCertificatesFile(), "");
  EXPECT_FALSE(std::filesystem::exists(file));

  SharedTestTrust later;
  EXPECT_NE(later.certificateFile(), file) << "a fresh authority for the next test";
}

TEST(SharedTestTrust, RemovingOneConnectOverrideLeavesTheOthers) {
  NetworkSettings::addConnectOverride({"a.test", 443, "127.0.0.1", 1001});
  NetworkSettings::addConnectOverride({"b.test", 443, "127.0.0.1", 1002});
  NetworkSettings::addConnectOverride({"b.test", 80, "127.0.0.1", 1003});
  // The test expects the host to match whatever its case, and only the override on port 443 to go,
  // leaving the others in their order.
  NetworkSettings::removeConnectOverride("B.TEST", 443);
  const auto left = NetworkSettings::connectOverrides();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].targetPort, 1001);
  EXPECT_EQ(left[1].targetPort, 1003);
  // Overrides are process-wide, so they are cleared for the tests after this one.
  NetworkSettings::clearConnectOverrides();
}

}  // namespace
}  // namespace fvtest
