#include "platform/device/Device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/TemporaryDirectory.h"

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

// A computer tells its peers its maker's product name, where the firmware
// gives one, and its system; never a phone's model.
TEST(DeviceTest, AComputerIsDescribedByItsProductAndItsSystem) {
  struct Case {
    const char* name;
    std::optional<std::string> product;  // the firmware's, when readable
    std::optional<std::string> osRelease;
    std::string described;
  };
  const Case cases[] = {
      {"both", "ThinkPad X1 Carbon\n", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n",
       "ThinkPad X1 Carbon, Debian GNU/Linux 12"},
      {"no firmware", std::nullopt, "NAME=Fedora\nVERSION_ID=40\n", "Computer, Fedora 40"},
      {"a placeholder", "To be filled by O.E.M.\n", "NAME='Arch Linux'\n", "Computer, Arch Linux"},
      {"only a pretty name", std::nullopt, "PRETTY_NAME=\"Some System\"\n", "Computer, Some System"},
      {"control characters", "Box\x1b[31m\n", "NAME=X\n", "Box\\x1b[31m, X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fvtest::TemporaryDirectory root{"ferro-device"};
    if (c.product) {
      std::filesystem::create_directories(root.file("sys/class/dmi/id"));
      std::ofstream(root.file("sys/class/dmi/id/product_name")) << *c.product;
    }
    if (c.osRelease) {
      std::filesystem::create_directories(root.file("etc"));
      std::ofstream(root.file("etc/os-release")) << *c.osRelease;
    }
    EXPECT_EQ(Device::describeComputer(root.path().string()), c.described);
  }
  // Without any of the files, the kernel's name stands for the system.
  fvtest::TemporaryDirectory empty{"ferro-device"};
  EXPECT_EQ(Device::describeComputer(empty.path().string()), "Computer, " + Device().systemName());
}

// A device is the phone this platform stands in for until the program says
// it runs as a computer: then its system word is the kernel's (any word but
// the phones' makes the screens draw a computer) and its model the one
// describeComputer() gives.
TEST(DeviceTest, AProgramThatRunsAsAComputerIsOneToThoseItMeets) {
  Device device;
  EXPECT_FALSE(device.isComputer());
  EXPECT_EQ(device.osType(), "ios");
  EXPECT_EQ(device.computerMaker(), std::nullopt);
  device.runAsComputer();
  EXPECT_TRUE(device.isComputer());
  std::string word = device.systemName();
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(device.osType(), word);
  EXPECT_NE(device.osType(), "ios");
  EXPECT_NE(device.osType(), "android");
  EXPECT_EQ(device.model(), Device::describeComputer());
  EXPECT_TRUE(device.computerMaker().has_value());
}

TEST(DeviceTest, TheModelFollowsTheKindUntilSet) {
  Device device;
  EXPECT_EQ(device.model(), "Phone");
  device.setUserInterfaceIdiom(InterfaceIdiom::Pad);
  EXPECT_EQ(device.model(), "Tablet");
  device.setModel("Computer, Debian GNU/Linux 12");
  EXPECT_EQ(device.model(), "Computer, Debian GNU/Linux 12");
}

}  // namespace
}  // namespace platform
