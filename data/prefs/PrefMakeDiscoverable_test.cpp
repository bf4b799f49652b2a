/*
 * Checks that switching discovery off stores a number, and that the next process still reads it as
 * off even though the switch is on by default.
 */
#include "data/prefs/PrefMakeDiscoverable.h"

#include <gtest/gtest.h>

#include "data/DataTestSupport.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

TEST(PrefMakeDiscoverableTest, SwitchedOffStaysOffInANewProcess) {
  platform::ScopedTemporarySandbox box;
  PrefMakeDiscoverable::sharedInstance()->setEnable(false);
  EXPECT_FALSE(PrefMakeDiscoverable::sharedInstance()->isEnable());
  EXPECT_TRUE(platform::UserDefaults::standard().objectForKey("kmd").isNumber());

  fvtest::ScopedNewProcess next;
  EXPECT_FALSE(PrefMakeDiscoverable::sharedInstance()->isEnable());
}

}  // namespace
}  // namespace fv
