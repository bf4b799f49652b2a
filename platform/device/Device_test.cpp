#include "platform/device/Device.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DeviceTest, VersionsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // -1 a before b, 0 same, 1 a after b
  } cases[] = {
      {"6.1", "7.0", -1},   {"10.0", "7.0", 1}, {"7", "7.0", 0},     {"7.0.1", "7.0", 1},
      {"6.10", "6.9", 1},   {"6.1.2", "6.10", -1}, {"", "0", 0},     {"7.0b2", "7.0", 0},
      {"beta", "1.0", -1},  {"5.1.1", "6.0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compareVersions(c.a, c.b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.expected);
  }
}

TEST(DeviceTest, InterfaceVersionIsSettableAndTheKernelReleaseStays) {
  Device device;
  EXPECT_EQ(device.interfaceSystemVersion(), "7.0");
  EXPECT_FALSE(device.isInterfaceSystemVersionBefore("7.0"));
  EXPECT_TRUE(device.isInterfaceSystemVersionBefore("7.1"));
  const std::string kernel = device.systemVersion();
  device.setInterfaceSystemVersion("6.1");
  EXPECT_TRUE(device.isInterfaceSystemVersionBefore("7.0"));
  EXPECT_FALSE(device.isInterfaceSystemVersionBefore("6.0"));
  EXPECT_EQ(device.systemVersion(), kernel);
}

TEST(DeviceTest, MultitaskingIsSupportedUnlessTurnedOff) {
  Device device;
  EXPECT_TRUE(device.isMultitaskingSupported());
  device.setMultitaskingSupported(false);
  EXPECT_FALSE(device.isMultitaskingSupported());
}

}  // namespace
}  // namespace platform
