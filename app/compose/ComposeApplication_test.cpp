/*
 * Checks that `composeApplication` fills the screen and social seams and installs the screen-size
 * provider for usage reports. The fixture clears the provider before each test and restores it,
 * and empties the seams, afterwards.
 */
#include "app/compose/ComposeApplication.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "analytics/LMAHitUtil.h"
#include "ui/frame/LaterScreens.h"

namespace {

// Puts the process-wide seams back as they were (empty) after a test that
// composed the application.
class ComposeApplicationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Composition changes process-wide seams, so they are emptied here or the next test would
    // start with them filled.
    fv::LaterScreens::shared().clear();
    fv::SocialSeams::shared().clear();
    // Puts back the provider that was there before the test.
    fv::LMAHitUtil::mainScreenSizeProvider().set(std::move(previousScreenSize_));
  }

  // `set({})` both empties the provider and returns the previous one, so each test starts with no
  // provider.
  std::function<std::optional<platform::Size>()> previousScreenSize_ =
      fv::LMAHitUtil::mainScreenSizeProvider().set({});
};

// Each seam is paired with its name so that a failed expectation names the seam left empty.
TEST_F(ComposeApplicationTest, FillsEverySeamTheScreenBasesOpenThrough) {
  fv::composeApplication();
  const auto& later = fv::LaterScreens::shared();
  const struct {
    const char* seam;
    bool filled;
  } seams[] = {
      {"sendToWithReceivedContent", bool(later.sendToWithReceivedContent)},
      {"sendToWithContact", bool(later.sendToWithContact)},
      {"transferProgress", bool(later.transferProgress)},
      {"albumSelector", bool(later.albumSelector)},
      {"anyFileSelector", bool(later.anyFileSelector)},
      {"downloadFileSelector", bool(later.downloadFileSelector)},
      {"showOptionMenu", bool(later.showOptionMenu)},
      {"dismissOptionMenu", bool(later.dismissOptionMenu)},
      {"preferences", bool(later.preferences)},
      {"sent2ServerBox", bool(later.sent2ServerBox)},
      {"sentImmediatelyBox", bool(later.sentImmediatelyBox)},
      {"receivedBox", bool(later.receivedBox)},
      {"friends", bool(later.friends)},
      {"userInfo", bool(later.userInfo)},
      {"sendToWithItems", bool(later.sendToWithItems)},
      {"sendKey", bool(later.sendKey)},
      {"keyHelp", bool(later.keyHelp)},
      {"uploadToServerProgress", bool(later.uploadToServerProgress)},
      {"loadProfilePictureView", bool(fv::SocialSeams::shared().loadProfilePictureView)},
      {"startKeepAlive", bool(fv::SocialSeams::shared().startKeepAlive)},
      {"closeBasicInfoSession", bool(fv::SocialSeams::shared().closeBasicInfoSession)},
  };
  // All entries are checked, so one run reports every empty seam, not just the first.
  for (const auto& seam : seams) EXPECT_TRUE(seam.filled) << seam.seam;
}

TEST_F(ComposeApplicationTest, TheUsageReportsNameTheMainScreensSize) {
  // With no provider, the resolution reads "0x0"; this precondition makes the check below
  // meaningful.
  ASSERT_EQ(fv::LMAHitUtil::systemScreenResolution(), "0x0");
  fv::composeApplication();
  EXPECT_NE(fv::LMAHitUtil::systemScreenResolution(), "0x0");
}

}  // namespace
