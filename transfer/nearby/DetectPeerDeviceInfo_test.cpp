/*
 * Checks that the mobile flag follows the system word however a record is set, that each form
 * keeps its values in order, and that equality goes by device id alone.
 */
#include "transfer/nearby/DetectPeerDeviceInfo.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(DetectPeerDeviceInfo, PhonesAndTabletsAreMobileWhateverWaySetAndComputersAreNot) {
  // Spelling must match exactly, so "iOS" is not mobile, and neither is an empty or absent word.
  struct Case {
    OptionalText osType;
    bool mobile;
  } cases[] = {{"ios", true}, {"android", true}, {"windows", false}, {"mac", false},
               {"iOS", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Labels each failure with its word, or "(none)" when the word is absent.
    SCOPED_TRACE(c.osType.value_or("(none)"));
    EXPECT_EQ(DetectPeerDeviceInfo("p", "n", "d", c.osType, false, false).isMobile(), c.mobile);
    EXPECT_EQ(DetectPeerDeviceInfo(PeerDeviceInfo("p", "n", "d", c.osType, false), false).isMobile(), c.mobile);
    // Assignment copies the derived flag as it stands, so a copy must agree with its source.
    DetectPeerDeviceInfo copied;
    copied.setWithDetectPeerDeviceInfo(DetectPeerDeviceInfo("p", "n", "d", c.osType, false, false));
    EXPECT_EQ(copied.isMobile(), c.mobile);
  }
  // Set again as a computer, a phone is no longer mobile.
  DetectPeerDeviceInfo target("p", "n", "d", "ios", false, false);
  // Setting again recomputes the flag from the new word, ios to windows, so it turns false.
  target.setWithPeerDeviceInfo(PeerDeviceInfo("p", "n", "d", "windows", true), true);
  EXPECT_FALSE(target.isMobile());
}

TEST(DetectPeerDeviceInfo, TakesEveryValueInOrderFromEachForm) {
  const DetectPeerDeviceInfo direct("Ann", "Phone", "d-1", "ios", true, false);
  EXPECT_EQ(direct.profileName(), "Ann");
  EXPECT_EQ(direct.deviceName(), "Phone");
  EXPECT_EQ(direct.deviceId(), "d-1");
  EXPECT_EQ(direct.osType(), "ios");
  EXPECT_TRUE(direct.isFriend());
  EXPECT_FALSE(direct.hasPushId());

  const DetectPeerDeviceInfo found(PeerDeviceInfo("Bob", "Tab", "d-2", "android", true), false);
  EXPECT_EQ(found.profileName(), "Bob");
  EXPECT_EQ(found.deviceName(), "Tab");
  EXPECT_EQ(found.deviceId(), "d-2");
  EXPECT_TRUE(found.hasPushId());
  EXPECT_FALSE(found.isFriend());

  DetectPeerDeviceInfo copy = direct;
  // Overwrites every field, the friend flag included: true from direct becomes false from found.
  copy.setWithDetectPeerDeviceInfo(found);
  EXPECT_EQ(copy.profileName(), "Bob");
  EXPECT_TRUE(copy.hasPushId());
  EXPECT_FALSE(copy.isFriend());
}

TEST(DetectPeerDeviceInfo, RecordsAreEqualByDeviceIdAlone) {
  const DetectPeerDeviceInfo a("Ann", "Phone", "d-1", "ios", true, true);
  // Same id d-1 with every other value different: still equal.
  EXPECT_EQ(a, DetectPeerDeviceInfo("Other", "Other", "d-1", "windows", false, false));
  EXPECT_NE(a, DetectPeerDeviceInfo("Ann", "Phone", "d-2", "ios", true, true));
  // Without an id a record equals nothing, itself included.
  const DetectPeerDeviceInfo anonymous("Ann", "Phone", std::nullopt, "ios", true, true);
  // isEqual requires an id, so a record without one fails even against itself.
  EXPECT_FALSE(anonymous.isEqual(anonymous));
  EXPECT_NE(anonymous, DetectPeerDeviceInfo("Ann", "Phone", std::nullopt, "ios", true, true));
}

}  // namespace
}  // namespace fv
