/*
 * Checks the first-run question on a fresh sandbox. Writing the switch clears the question, even
 * when the value written is false. In the next process the question stays cleared, and writing
 * true lands as a bool under the switch's key.
 */
#include "data/prefs/PrefFriends.h"

#include <gtest/gtest.h>

#include "data/DataTestSupport.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

TEST(PrefFriendsTest, TheFirstRunQuestionIsAskedUntilTheSwitchIsWritten) {
  platform::ScopedTemporarySandbox box;
  auto friends = PrefFriends::sharedInstance();
  EXPECT_TRUE(friends->isShowAlertEnableAutoRegister());
  friends->setEnableAddFriendAutomatically(false);
  EXPECT_FALSE(friends->isShowAlertEnableAutoRegister());
  EXPECT_FALSE(friends->isEnableAddFriendAutomatically());

  fvtest::ScopedNewProcess next;
  EXPECT_FALSE(PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister());
  PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(true);
  EXPECT_TRUE(platform::UserDefaults::standard().boolForKey("pfieafa"));
}

}  // namespace
}  // namespace fv
