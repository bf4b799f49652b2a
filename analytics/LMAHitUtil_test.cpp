/*
 * Tests LMAHitUtil against fixed values. The hash is checked on known texts and, through a plain
 * unit-by-unit reference, on combining marks, surrogate pairs and joined emoji. Further tests
 * cover the User-Agent layout, lower-cased language and country, the screen resolution with and
 * without an installed size, truncated elapsed milliseconds, and the shape and uniqueness of
 * client ids.
 */
#include "analytics/LMAHitUtil.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/device/Device.h"

namespace fv {
namespace {

using platform::Date;

// The hash computed step by step over UTF-16 units, last to first.
std::uint32_t referenceHash(std::u16string_view units) {
  // Applies gaHash's mixing step to every unit with no grouping, so a test can state by hand which
  // units the composed-character grouping keeps.
  std::uint32_t h = 0;
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    h = ((h << 6) & 0x0FFFFFC0) + *it + (std::uint32_t{*it} << 14);
    h ^= (h >> 21) & 0x7F;
  }
  return h;
}

TEST(LMAHitUtilTest, GaHashOfKnownTexts) {
  EXPECT_EQ(LMAHitUtil::gaHash(""), 1u);
  EXPECT_EQ(LMAHitUtil::gaHash("a"), 1589345u);
  EXPECT_EQ(LMAHitUtil::gaHash("ab"), 104356048u);
  EXPECT_EQ(LMAHitUtil::gaHash("35009a79-1a05-49d7-b876-2b884d0f825b"), 217089748u);
}

TEST(LMAHitUtilTest, GaHashTakesTheFirstUnitOfEachComposedCharacter) {
  // "e" with a combining acute accent counts as the "e" alone; a character
  // outside the basic plane counts as its high surrogate.
  EXPECT_EQ(LMAHitUtil::gaHash("cafe\u0301"), LMAHitUtil::gaHash("cafe"));
  // The emoji decodes to one code point, and only its high surrogate D83D is hashed, after the
  // "x".
  EXPECT_EQ(LMAHitUtil::gaHash("x\U0001F600"), referenceHash(u"x\xD83D"));
  // The joiner and the emoji after it fold into the first emoji, so the whole sequence hashes as
  // that emoji's high surrogate alone.
  EXPECT_EQ(LMAHitUtil::gaHash("\U0001F469\u200D\U0001F4BB"), referenceHash(u"\xD83D"));
  // A precomposed é is a single unit and is hashed as itself, unlike "e" followed by a combining
  // accent.
  EXPECT_EQ(LMAHitUtil::gaHash("caf\u00e9"), referenceHash(u"caf\u00e9"));
}

TEST(LMAHitUtilTest, UserAgentNamesTheLibraryAndTheDevice) {
  EXPECT_EQ(LMAHitUtil::userAgentStringWithProduct("LumoAnalytics", "3.06", "x86_64", "Linux", "6.1.0", "en-us", "us"),
            "LumoAnalytics/3.06 (x86_64; U; CPU Linux 6.1.0 like Mac OS X; en-us-us)");
  const auto& device = platform::Device::current();
  // The expected text spells out "Linux" as the system name, so this check assumes the tests run
  // on Linux.
  EXPECT_EQ(LMAHitUtil::userAgentString(),
            "LumoAnalytics/3.06 (" + device.model() + "; U; CPU Linux " + device.systemVersion() + " like Mac OS X; " +
                LMAHitUtil::systemLanguage() + "-" + LMAHitUtil::systemCountry() + ")");
}

TEST(LMAHitUtilTest, LanguageAndCountryAreLowerCase) {
  EXPECT_EQ(LMAHitUtil::systemLanguageFromLanguages({"fr-CA", "en"}), "fr-ca");
  EXPECT_EQ(LMAHitUtil::systemLanguageFromLanguages({}), "en");
  EXPECT_EQ(LMAHitUtil::systemCountryFromLocale("en_US.UTF-8"), "us");
  // A locale name without a country, such as "C", gives the empty text.
  EXPECT_EQ(LMAHitUtil::systemCountryFromLocale("C"), "");
}

TEST(LMAHitUtilTest, ScreenFactsWithoutAScreen) {
  // No size provider is installed here, so the resolution falls back to "0x0".
  EXPECT_EQ(LMAHitUtil::systemScreenResolution(), "0x0");
  EXPECT_EQ(LMAHitUtil::systemScreenColorDepth(), "24-bit");
}

TEST(LMAHitUtilTest, TheResolutionIsTheInstalledScreensSizeInWholePoints) {
  struct Case {
    platform::Size size;
    const char* resolution;
  } cases[] = {{{320, 480}, "320x480"}, {{768.9, 1024.5}, "768x1024"}, {{0, 0}, "0x0"}};
  for (const auto& c : cases) {
    // The size is installed only for this iteration; the check after the loop shows that leaving
    // the scope restores the screenless "0x0". A zero size also formats as "0x0".
    platform::ScopedProvider<std::optional<platform::Size>> screen(LMAHitUtil::mainScreenSizeProvider(),
                                                                   [&] { return c.size; });
    EXPECT_EQ(LMAHitUtil::systemScreenResolution(), c.resolution);
  }
  EXPECT_EQ(LMAHitUtil::systemScreenResolution(), "0x0");
}

TEST(LMAHitUtilTest, MillisecondsElapsedTruncateTowardZero) {
  const Date start = Date::fromSeconds(1'400'000'000.0);
  EXPECT_EQ(LMAHitUtil::millisecondsElapsedFrom(start, start.addingSeconds(5.0)), 5000);
  // 0.0019 s is 1.9 ms, which truncates to 1.
  EXPECT_EQ(LMAHitUtil::millisecondsElapsedFrom(start, start.addingSeconds(0.0019)), 1);
  EXPECT_EQ(LMAHitUtil::millisecondsElapsedFrom(start, start.addingSeconds(-2.5)), -2500);
}

TEST(LMAHitUtilTest, ClientIdsAreNewLowerCaseUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = LMAHitUtil::generateClientId();
    ASSERT_EQ(id.size(), 36u);
    // Dashes at 8, 13, 18 and 23 and a "4" at 14 are the layout of a version-4 UUID; 20 distinct
    // ids show that each call makes a new one.
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace fv
