/*
 * Checks that each phone fact (carrier, Wi-Fi interfaces and network info, position) is absent
 * with no provider, present while a ScopedProvider is in force and absent again after its scope.
 * It also checks that the preferred languages and the country code follow LANGUAGE, LC_ALL,
 * LC_MESSAGES and LANG. ScopedEnvironment saves and unsets those four variables for each table
 * row, so the machine's own locale never reaches an expectation and is put back afterwards. The
 * Device tests read the running system and restore the interface idiom they change.
 */
#include "platform/device/Provider.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/device/Location.h"
#include "platform/device/Telephony.h"
#include "platform/device/WiFi.h"

namespace platform {
namespace {

TEST(DeviceProviders, PhoneFactsAreAbsentUntilAProviderAnswers) {
  EXPECT_FALSE(subscriberCellularProvider());
  EXPECT_TRUE(supportedWiFiInterfaces().empty());
  EXPECT_FALSE(lastKnownLocation());
  {
    ScopedProvider carrier(carrierProvider(), [] { return std::optional(CellularCarrier{"Carrier", "jp"}); });
    ScopedProvider wifi(wifiProvider(), [] {
      return std::vector<WiFiInterface>{{"en1", Value()},
                                        {"en0", Value::dictionary({{"BSSID", "0:1:2:3:4:5"}})}};
    });
    ScopedProvider location(locationProvider(), [] { return std::optional(LocationCoordinate{35.6, 139.7}); });
    EXPECT_EQ(subscriberCellularProvider()->carrierName, "Carrier");
    EXPECT_EQ(supportedWiFiInterfaces(), (std::vector<std::string>{"en1", "en0"}));
    EXPECT_EQ(currentNetworkInfo("en0")["BSSID"], Value("0:1:2:3:4:5"));
    // An interface listed with a null Value answers null just as the unknown "en9" does, so a null
    // answer cannot tell the two apart.
    EXPECT_TRUE(currentNetworkInfo("en1").isNull());
    EXPECT_TRUE(currentNetworkInfo("en9").isNull());
    EXPECT_EQ(lastKnownLocation()->longitude, 139.7);
  }
  // Leaving the block ran the three destructors, each putting back the empty function it replaced.
  EXPECT_FALSE(subscriberCellularProvider());
  EXPECT_TRUE(supportedWiFiInterfaces().empty());
  EXPECT_FALSE(lastKnownLocation());
}

class ScopedEnvironment {
 public:
  // Every variable is unset after saving, so each row starts with none and sets only those it
  // tests.
  ScopedEnvironment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // nullopt records "was unset" apart from "set to empty", so the destructor unsets instead of
      // setting "".
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // saved_ was filled in kNames order, so the same index pairs each name with its value.
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(Locale, PreferredLanguagesFollowTheLocaleSettings) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", {"ja-JP"}},
      {nullptr, "de_DE@euro", "ja_JP.UTF-8", {"de-DE"}},
      {"fr:en_GB", nullptr, "fr", {"fr", "en-GB"}},
      {nullptr, nullptr, "C.UTF-8", {"en"}},
      {nullptr, nullptr, nullptr, {"en"}},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.language) setenv("LANGUAGE", c.language, 1);
    if (c.lcAll) setenv("LC_ALL", c.lcAll, 1);
    if (c.lang) setenv("LANG", c.lang, 1);
    // LC_ALL "de_DE@euro" wins over LANG and gives "de-DE" with the modifier dropped; LANGUAGE
    // "fr:en_GB" is a colon list giving two tags with the underscore made a hyphen; "C.UTF-8"
    // names no language, so "en".
    EXPECT_EQ(preferredLanguages(), c.want) << (c.lang ? c.lang : "(none)");
  }
}

TEST(Locale, CountryCodeComesFromTheLocaleInForce) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "US"},
      {nullptr, "pt_BR.UTF-8", "en_US.UTF-8", "BR"},
      {"de_DE@euro", "pt_BR", "en_US.UTF-8", "DE"},
      {nullptr, nullptr, "sr_RS@latin", "RS"},
      {nullptr, nullptr, "fr", ""},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    if (c.lcAll) setenv("LC_ALL", c.lcAll, 1);
    if (c.lcMessages) setenv("LC_MESSAGES", c.lcMessages, 1);
    if (c.lang) setenv("LANG", c.lang, 1);
    // LC_ALL beats LC_MESSAGES, which beats LANG: the third row gives "DE" though all three are
    // set; "fr" has no territory, so the answer is empty.
    EXPECT_EQ(currentCountryCode(), c.want) << (c.lang ? c.lang : "(none)");
  }
}

TEST(Device, SystemFactsComeFromTheRunningSystem) {
  // The literal "Linux" makes this pass only on Linux hosts.
  EXPECT_EQ(Device::current().systemName(), "Linux");
  EXPECT_FALSE(Device::current().systemVersion().empty());
}

TEST(Device, TheModelIsTheKindOfDeviceAPersonKnowsNotTheProcessor) {
  Device& device = Device::current();
  const InterfaceIdiom before = device.userInterfaceIdiom();
  device.setUserInterfaceIdiom(InterfaceIdiom::Phone);
  EXPECT_EQ(device.model(), "Phone");
  device.setUserInterfaceIdiom(InterfaceIdiom::Pad);
  EXPECT_EQ(device.model(), "Tablet");
  // Device::current is shared by all tests, so the idiom is put back; EXPECT failures do not stop
  // the test before this line.
  device.setUserInterfaceIdiom(before);
}

}  // namespace
}  // namespace platform
