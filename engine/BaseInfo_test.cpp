/*
 * Tests the device records through their getInstance factories by swapping the carrier, location
 * and bundle sources for stubs. Each case reads a fresh record, so the provider installed for that
 * case is the one reported, and an optional member is checked to appear only when its source gives
 * a value.
 */
#include "engine/BaseInfo.h"

#include <gtest/gtest.h>

#include "engine/DetectDeviceInfo.h"
#include "engine/DeviceInfo.h"
#include "engine/LocationInfo.h"
#include "platform/core/Error.h"
#include "platform/device/Bundle.h"
#include "platform/device/Location.h"
#include "platform/device/Telephony.h"

namespace fv {
namespace {

using platform::Value;

TEST(BaseInfo, ToDictionaryIsAbstract) {
  // The base class has no members of its own to report, so calling it raises.
  EXPECT_THROW(BaseInfo().toDictionary(), platform::Exception);
}

TEST(DeviceInfo, CarrierMembersOnlyWithACellularProvider) {
  const auto without = DeviceInfo::getInstance()->toDictionary();
  // The test program runs with an os_type of "ios".
  EXPECT_EQ(without.get("os_type"), Value("ios"));
  EXPECT_EQ(without.get("manufacturer"), Value("Apple"));
  EXPECT_FALSE(without.contains("carrier"));
  EXPECT_FALSE(without.contains("network_country"));
  EXPECT_FALSE(without.contains("device_uid"));
  for (const char* key : {"os_version", "model_number", "device_language", "app_version"})
    EXPECT_TRUE(without.get(key).isString()) << key;

  struct Case {
    std::optional<std::string> name, country;
  } cases[] = {{"Carrier", "jp"}, {"Carrier", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // The stub provider applies only within this iteration's scope.
    platform::ScopedProvider carrier(platform::carrierProvider(),
                                     [&] { return std::optional(platform::CellularCarrier{c.name, c.country}); });
    const auto d = DeviceInfo::getInstance()->toDictionary();
    EXPECT_EQ(d.contains("carrier"), c.name.has_value());
    EXPECT_EQ(d.contains("network_country"), c.country.has_value());
    if (c.name) {
      EXPECT_EQ(d.get("carrier"), Value(*c.name));
    }
  }
}

TEST(DeviceInfo, BundleEntriesGiveTheAppVersionAndName) {
  struct Case {
    platform::Dictionary info;
    Value appVersion, appName;
  } cases[] = {
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleShortVersionString_Postfix", "b3"},
        {"CFBundleExecutable", "ferrovane"}},
       "2.1b3",
       "ferrovane"},
      {{{"CFBundleShortVersionString", "2.1"}}, "2.1", Value()},
      {{}, "", Value()},
  };
  for (const auto& c : cases) {
    platform::Bundle::main().setInfoDictionary(c.info);
    const auto d = DeviceInfo::getInstance()->toDictionary();
    EXPECT_EQ(d.get("app_version"), c.appVersion);
    EXPECT_EQ(d.get("app_name"), c.appName);
  }
  // Clears the bundle so that later tests do not see the last case.
  platform::Bundle::main().setInfoDictionary({});
}

TEST(LocationInfo, SendsOnlyCoordinatesThatAreNotZero) {
  // With no location available, only the base member is sent.
  EXPECT_EQ(LocationInfo::getInstance()->toDictionary(), platform::Dictionary({{"os_type", "ios"}}));
  struct Case {
    double latitude, longitude;
    bool hasLatitude, hasLongitude;
  } cases[] = {{35.5, 139.25, true, true}, {0, 139.25, false, true}, {-12.5, 0, true, false}};
  for (const auto& c : cases) {
    platform::ScopedProvider location(platform::locationProvider(), [&] {
      return std::optional(platform::LocationCoordinate{c.latitude, c.longitude});
    });
    const auto d = LocationInfo::getInstance()->toDictionary();
    EXPECT_EQ(d.contains("latitude"), c.hasLatitude);
    EXPECT_EQ(d.contains("longitude"), c.hasLongitude);
    if (c.hasLatitude) {
      EXPECT_EQ(d.get("latitude").asDouble(), c.latitude);
    }
  }
}

TEST(DetectDeviceInfo, PreferIdsOnlyWhenGiven) {
  // With no preferred ids the member is absent, and a given list is sent as a JSON array.
  EXPECT_FALSE(DetectDeviceInfo::getInstance(std::nullopt)->toDictionary().contains("prefer_ids"));
  EXPECT_EQ(DetectDeviceInfo::getInstance(std::vector<std::string>{"d1", "d2"})->toDictionary().get("prefer_ids"),
            Value::array({"d1", "d2"}));
}

}  // namespace
}  // namespace fv
