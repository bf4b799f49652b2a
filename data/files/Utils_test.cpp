/*
 * Checks Utils against the platform's test doubles: size and progress text, the clamping of
 * percent and progress, the language-driven time text, the digit check, single-level directory
 * creation, and the notification and links handed to the application object. A last test checks
 * the format of the MemoryUtils report. Sandbox, time zone, clock and log capture are each
 * replaced only for a test's scope, so stored defaults, created directories and the fixed clock
 * stay inside that test.
 */
#include "data/files/Utils.h"

#include <gtest/gtest.h>

#include "data/DataTestSupport.h"
#include "data/base/MemoryUtils.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"

namespace fv {
namespace {

// The sizes' rule itself is platform::sizeText's (its table in
// docs/sizes.md); the progress joins two of them.
TEST(UtilsTest, ProgressShowsDoneAndTotalAsSizes) {
  EXPECT_EQ(Utils::getStringFileSize(730644), "730.6 kB");
  EXPECT_EQ(Utils::getProgressFileSize(512, 2048), "512 bytes / 2.0 kB");
}

TEST(UtilsTest, PercentAndProgressNeverClaimNothingOrEverythingEarly) {
  struct Case {
    std::uint64_t part, total, percent;
    float progress;
  } cases[] = {
      {0, 1000, 0, 0.0f},
      {5, 0, 0, 0.0f},
      {1, 1000, 1, 0.001f},
      {500, 1000, 50, 0.5f},
      {999, 1000, 99, 0.999f},
      {9999, 10000, 99, 0.9999f},
      {99999999999ull, 100000000000ull, 99, 0.99f},
      {1000, 1000, 100, 1.0f},
      {~0ull, ~0ull, 100, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.part << " of " << c.total);
    EXPECT_EQ(Utils::getPercent(c.part, c.total), c.percent);
    EXPECT_FLOAT_EQ(Utils::getProgress(c.part, c.total), c.progress);
  }
}

TEST(UtilsTest, TimesFollowTheFirstPreferredLanguage) {
  platform::ScopedTemporarySandbox box;
  // Under UTC, local time equals the UTC times in the comments below, so the expected texts do not
  // depend on the machine's zone.
  fvtest::ScopedTimeZone utc("UTC");
  const std::int64_t morning = 1388883840;  // 2014-01-05 01:04:00 UTC
  const std::int64_t evening = 1402507800;  // 2014-06-11 17:30:00 UTC
  struct Case {
    const char* language;  // none: no preference stored
    std::int64_t time;
    const char* text;
  } cases[] = {
      {nullptr, morning, "January 5, 2014 at 1:04 AM"},
      {"en", 1388880000, "January 5, 2014 at 12:00 AM"},
      {"en", evening, "June 11, 2014 at 5:30 PM"},
      {"en-GB", morning, "January 5, 2014 at 1:04 AM"},
      {"fr", evening, "June 11, 2014 at 5:30 PM"},
      {"ja", morning, "2014年1月5日 1:04"},
      {"ja-JP", evening, "2014年6月11日 17:30"},
      {"ko", morning, "2014년 1월 5일 오전 1:04"},
      {"ko-KR", evening, "2014년 6월 11일 오후 5:30"},
  };
  auto& defaults = platform::UserDefaults::standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "none");
    // Each case stores its language ahead of "en", or an empty value for none. The empty value
    // must give the English form, as "fr" does, since "fr" has no form of its own.
    defaults.setObject("AppleLanguages", c.language ? platform::Value::array({c.language, "en"}) : platform::Value());
    EXPECT_EQ(Utils::getLocalFormatTimeString(c.time), c.text);
  }
}

// Bytes are compared one at a time, so the empty text passes and any byte outside '0'..'9' fails.
TEST(UtilsTest, OnlyNumericMeansDecimalDigitsOnly) {
  struct Case {
    OptionalText text;
    bool numeric;
  } cases[] = {
      {std::nullopt, false}, {"", true},   {"0123456789", true}, {"12a4", false},
      {" 12", false},        {"-1", false}, {"1.5", false},      {"\xef\xbc\x91", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(Utils::isOnlyNumeric(c.text), c.numeric);
  }
}

TEST(UtilsTest, DirectoriesAreMadeWithoutIntermediates) {
  platform::ScopedTemporarySandbox box;
  const std::string home = box.sandbox().homeDirectory();
  EXPECT_TRUE(Utils::createDirectory("inbox", home));
  // Repeating the call on an existing directory still succeeds.
  EXPECT_TRUE(Utils::createDirectory("inbox", home));
  EXPECT_TRUE(platform::FileManager::isDirectory(home + "/inbox"));
  // Without intermediates the missing parent makes this fail. The next line checks that the parent
  // was not created as a side effect.
  EXPECT_FALSE(Utils::createDirectoryByPath(home + "/missing/child"));
  EXPECT_FALSE(platform::FileManager::fileExists(home + "/missing"));
}

TEST(UtilsTest, NotificationsAndLinksReachTheApplication) {
  // The manual clock, installed as Clock::current() for this scope, fixes the fire date that the
  // notification takes.
  auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'400'000'123));
  platform::ScopedClock scoped(clock);
  Utils::notifyLocalNotification("3 files received");
  const auto notes = platform::Application::sharedApplication().presentedLocalNotifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().alertBody, "3 files received");
  EXPECT_EQ(notes.back().fireDate, platform::Date::fromSeconds(1'400'000'123));
  EXPECT_EQ(notes.back().soundName, platform::kLocalNotificationDefaultSoundName);
  EXPECT_EQ(notes.back().timeZone, platform::NotificationTimeZone::Default);

  Utils::goToPCWeb();
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs().back(), PrefManager::getWebServer());
  Utils::goToAppStore();
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs().back(), Utils::kAppStoreUrl);
  // The build's own store page, when its information dictionary names one.
  platform::Bundle::main().setInfoDictionary({{Utils::kAppStoreUrlInfoKey, "https://store.example/app/42"}});
  Utils::goToAppStore();
  // The dictionary is cleared right after the call, so the steps that follow start from an empty
  // dictionary.
  platform::Bundle::main().setInfoDictionary({});
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs().back(), "https://store.example/app/42");
  // A store page that is no web address opens the built-in one, and says so.
  platform::LogCapture log;
  platform::Bundle::main().setInfoDictionary({{Utils::kAppStoreUrlInfoKey, "store page"}});
  Utils::goToAppStore();
  platform::Bundle::main().setInfoDictionary({});
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs().back(), Utils::kAppStoreUrl);
  EXPECT_TRUE(log.contains("FVAppStoreURL is not an http or https address (\"store page\")"));
  Utils::goToAndroidMarket();
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs().back(), Utils::kAndroidMarketUrl);
}

TEST(MemoryUtilsTest, ReportsUsedFreeAndTotalInBytes) {
  unsigned long long used = 0, free = 0, total = 0;
  const std::string info = MemoryUtils::getFreeMemeoryInfo();
  // The report must hold exactly three numbers in this order; only used is required to be
  // positive.
  ASSERT_EQ(std::sscanf(info.c_str(), "used: %llu free: %llu total: %llu", &used, &free, &total), 3) << info;
  EXPECT_GT(used, 0u);
}

}  // namespace
}  // namespace fv
