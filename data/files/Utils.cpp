/*
 * Formats sizes, progress and local times for display, creates one directory level at a time,
 * opens store and web pages, posts an immediate local notification and reports the device idiom,
 * all as static calls on the platform layer. Time text is made in two steps: the first preferred
 * language is reduced to its base code, and the local time is then written in the Japanese, Korean
 * or English form that code selects.
 */
#include "data/files/Utils.h"

#include <time.h>

#include <algorithm>

#include "data/prefs/PrefManager.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/SizeText.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"

namespace fv {

using platform::FileManager;

namespace {

// Reads the first entry of AppleLanguages and keeps the part before the first '-' or '_', so
// "en-GB" gives "en" and "ja-JP" gives "ja". A missing or empty list, or a first entry that is not
// a string, gives "en".
std::string firstPreferredLanguage() {
  auto languages = platform::UserDefaults::standard().arrayForKey("AppleLanguages");
  if (!languages || languages->empty() || !languages->front().isString()) return "en";
  const std::string& tag = languages->front().asString();
  return tag.substr(0, tag.find_first_of("-_"));
}

int hour12(const tm& t) { return t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12; }

// tm counts years from 1900 and months from 0, hence the adjustments. Japanese keeps the 24-hour
// clock. Korean and English use hour12, where 0 and 12 give 12 and 13 gives 1, with a day-period
// word chosen by tm_hour < 12. Every other language gets the English form.
std::string longDateShortTime(const tm& t, const std::string& language) {
  const int year = t.tm_year + 1900;
  const int month = t.tm_mon + 1;
  if (language == "ja") return platform::format("%d年%d月%d日 %d:%02d", year, month, t.tm_mday, t.tm_hour, t.tm_min);
  if (language == "ko") {
    return platform::format("%d년 %d월 %d일 %@ %d:%02d", year, month, t.tm_mday, t.tm_hour < 12 ? "오전" : "오후",
                            hour12(t), t.tm_min);
  }
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  return platform::format("%@ %d, %d at %d:%02d %@", kMonths[t.tm_mon], t.tm_mday, year, hour12(t), t.tm_min,
                          t.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string Utils::getStringFileSize(std::uint64_t bytes) {
  return platform::sizeText(bytes);
}

std::string Utils::getProgressFileSize(std::uint64_t done, std::uint64_t total) {
  return platform::format("%@ / %@", getStringFileSize(done), getStringFileSize(total));
}

// The product is taken in 128 bits so that part * 100 cannot wrap, and ~0 of ~0 still gives 100. 1
// of 1000 rounds down to 0 and is shown as 1; 1005 of 1000 gives 100 and is shown as 99.
std::uint64_t Utils::getPercent(std::uint64_t part, std::uint64_t total) {
  if (part == 0 || total == 0) return 0;
  auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(part) * 100 / total);
  if (percent == 0) return 1;
  if (percent == 100 && part != total) return 99;
  return percent;
}

float Utils::getProgress(std::uint64_t part, std::uint64_t total) {
  if (part == 0 || total == 0) return 0.0f;
  // A float holds about 7 significant digits, so 99999999999 of 100000000000 rounds to exactly
  // 1.0f and the next check reports 0.99 instead.
  const float progress = static_cast<float>(static_cast<double>(part) / static_cast<double>(total));
  if (progress == 0.0f) return 0.01f;
  if (progress == 1.0f && part != total) return 0.99f;
  return progress;
}

bool Utils::createDirectory(const std::string& name, const std::string& parent) {
  return createDirectoryByPath(platform::format("%@/%@", parent, name));
}

bool Utils::createDirectoryByPath(const std::string& path) {
  // An existing directory counts as success, so a repeated call returns true. Refuse makes a
  // missing parent a failure instead of creating it.
  if (FileManager::isDirectory(path)) return true;
  return FileManager::createDirectory(path, platform::Intermediates::Refuse).ok();
}

std::string Utils::appStoreUrl() {
  const platform::Value configured = platform::Bundle::main().objectForInfoDictionaryKey(kAppStoreUrlInfoKey);
  // A missing, non-string or empty entry falls back without a log. Only an entry that parses as a
  // URL with an http or https scheme and a non-empty host is used; anything else is logged and
  // replaced by kAppStoreUrl.
  if (!configured.isString() || configured.asString().empty()) return kAppStoreUrl;
  const auto url = platform::Url::parse(configured.asString());
  if (url && (url->scheme() == "https" || url->scheme() == "http") && !url->host().empty()) return configured.asString();
  platform::logfOnce("Utils: %@ is not an http or https address (\"%@\"): the built-in store page opens instead",
                     kAppStoreUrlInfoKey, configured.asString());
  return kAppStoreUrl;
}

void Utils::goToAppStore() { platform::Application::sharedApplication().openURL(appStoreUrl()); }

void Utils::goToPCWeb() { platform::Application::sharedApplication().openURL(PrefManager::getWebServer()); }

void Utils::goToAndroidMarket() { platform::Application::sharedApplication().openURL(kAndroidMarketUrl); }

void Utils::notifyLocalNotification(const std::string& text, const platform::Dictionary& userInfo,
                                    std::optional<std::string> alertAction) {
  platform::LocalNotification notification;
  notification.fireDate = platform::Clock::current()->now();
  notification.timeZone = platform::NotificationTimeZone::Default;
  notification.alertBody = text;
  notification.soundName = platform::kLocalNotificationDefaultSoundName;
  notification.userInfo = userInfo;
  notification.alertAction = std::move(alertAction);
  platform::Application::sharedApplication().presentLocalNotificationNow(std::move(notification));
}

bool Utils::isIPad() {
  return platform::Device::current().userInterfaceIdiom() == platform::InterfaceIdiom::Pad;
}

std::string Utils::getLocalFormatTimeString(std::int64_t secondsSince1970) {
  const time_t seconds = static_cast<time_t>(secondsSince1970);
  tm local{};
  // localtime_r applies the device's time zone, and a time it cannot convert gives the empty text.
  if (!localtime_r(&seconds, &local)) return "";
  return longDateShortTime(local, firstPreferredLanguage());
}

bool Utils::isOnlyNumeric(const OptionalText& text) {
  if (!text) return false;
  return std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace fv
