// The tweet composer of each interface version and the availability it
// reports.

#include "transfer/sharing/MicroblogUtil.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"

namespace fv {
namespace {

// The last version before 6.0 and two from it: each must report the account as availability and
// build its own kind of composer with the given text.
TEST(MicroblogUtilTest, EachSystemVersionHasItsComposerAndItsAvailability) {
  const struct {
    const char* version;
    const char* composer;
  } cases[] = {
      {"5.1", "MicroblogComposeViewController"},
      {"6.0", "SocialComposeViewController"},
      {"7.0", "SocialComposeViewController"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    platform::Device::current().setInterfaceSystemVersion(c.version);
    // Availability is checked with and without an account under every version.
    for (const bool hasAccount : {false, true}) {
      platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog,
                                                        hasAccount ? std::optional<std::string>("ann") : std::nullopt);
      EXPECT_EQ(MicroblogUtil::isAvailable(), hasAccount);
    }
    auto composer = MicroblogUtil::getViewController("Try Ferrovane");
    ASSERT_TRUE(composer);
    // screenName() tells the older composer from the social sheet.
    EXPECT_EQ(composer->screenName(), c.composer);
    EXPECT_EQ(composer->serviceType(), platform::kSocialServiceTypeMicroblog);
    EXPECT_EQ(composer->text(), "Try Ferrovane");
  }
  // Leaves no account and version 7.0 behind for later tests.
  platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog, std::nullopt);
  platform::Device::current().setInterfaceSystemVersion("7.0");
}

}  // namespace
}  // namespace fv
