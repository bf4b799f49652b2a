#pragma once
// Utils formats sizes, percentages and times for the screens, creates
// directories, opens the store pages and the web site, posts local
// notifications and tells the device kind. Class methods only; safe from any
// thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv {

using platform::OptionalText;

class Utils {
 public:
  Utils() = delete;

  // The store page of this build: the information dictionary's entry under
  // kAppStoreUrlInfoKey, else kAppStoreUrl.
  static constexpr const char* kAppStoreUrlInfoKey = "FVAppStoreURL";
  static constexpr const char* kAppStoreUrl = "https://apps.ferrovane.io/store/ios";
  static constexpr const char* kAndroidMarketUrl = "https://apps.ferrovane.io/store/android";

  // A size as a screen shows it: platform::sizeText ("999 bytes",
  // "730.6 kB"), the one rule the command and the pages follow too.
  static std::string getStringFileSize(std::uint64_t bytes);
  // "<done> / <total>", each as getStringFileSize.
  static std::string getProgressFileSize(std::uint64_t done, std::uint64_t total);
  // Whole percent; 1 rather than 0 once anything is done, and 99 rather
  // than 100 until everything is.
  static std::uint64_t getPercent(std::uint64_t part, std::uint64_t total);
  // The same as a fraction: 0.01 and 0.99 stand in for 0.0 and 1.0.
  static float getProgress(std::uint64_t part, std::uint64_t total);

  // Create the directory when missing, without intermediate directories;
  // true when it exists afterwards.
  static bool createDirectory(const std::string& name, const std::string& parent);
  static bool createDirectoryByPath(const std::string& path);

  static std::string appStoreUrl();
  static void goToAppStore();
  static void goToPCWeb();
  static void goToAndroidMarket();
  // Presents a local notification now with `text`, the default sound,
  // `userInfo` and, when given, the title of its action button.
  static void notifyLocalNotification(const std::string& text, const platform::Dictionary& userInfo = {},
                                      std::optional<std::string> alertAction = std::nullopt);

  static bool isIPad();
  static bool isPhone() { return !isIPad(); }

  // The date in a long date and short time form of the user's first
  // preferred language, in the device's time zone. English for languages
  // without a form of their own.
  static std::string getLocalFormatTimeString(std::int64_t secondsSince1970);
  // False for none; true when every character is a decimal digit (so true
  // for the empty text).
  static bool isOnlyNumeric(const OptionalText& text);
};

}  // namespace fv
