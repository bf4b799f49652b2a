#pragma once
// Facts of the device and small computations that go into every hit: the
// library's User-Agent text, the language and country, the screen, the
// client id of an installation and the sampling hash. Class operations
// only; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Geometry.h"
#include "platform/device/Provider.h"

namespace fv {

class LMAHitUtil {
 public:
  LMAHitUtil() = delete;

  // "LumoAnalytics/3.06 (<model>; U; CPU <system> <version> like Mac OS X;
  // <language>-<country>)" with this device's facts.
  static std::string userAgentString();
  static std::string userAgentStringWithProduct(std::string_view product, std::string_view version,
                                                std::string_view deviceModel, std::string_view systemName,
                                                std::string_view systemVersion, std::string_view systemLanguage,
                                                std::string_view systemCountry);

  // The user's first preferred language in lower case ("en-us"); "en" when
  // there is none.
  static std::string systemLanguage();
  static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
  // The current locale's country code in lower case ("us"); empty when the
  // locale names none.
  static std::string systemCountry();
  // `locale` is a locale name such as "en_US.UTF-8".
  static std::string systemCountryFromLocale(std::string_view locale);

  // "<width>x<height>" of the main screen's size in points, each side
  // truncated; "0x0" without a screen. The size comes from
  // mainScreenSizeProvider(), which a program with an interface sets (from
  // platform::Screen::main()): the library itself knows of no screen.
  static std::string systemScreenResolution();
  static platform::Provider<std::optional<platform::Size>>& mainScreenSizeProvider();
  static std::string systemScreenColorDepth();

  // Whole milliseconds from `from` to `to`, truncated; negative when `to`
  // is earlier.
  static std::int64_t millisecondsElapsedFrom(platform::Date from, platform::Date to);

  // The sampling hash of a text (the client id's): 1 for the empty text.
  static std::uint32_t gaHash(std::string_view text);
  // A new random UUID in lower case, 36 characters.
  static std::string generateClientId();
};

}  // namespace fv
