/*
 * Checks the dark/light patterns that getColors gives for digit-only keys of several lengths, for
 * mixed keys and for a multibyte character. Also checks which colour pair each transfer type gets.
 */
#include "ui/frame/KeyUtils.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

// The colours as "D" (dark) and "L" (light), one letter per character.
std::string pattern(const std::optional<std::string>& key) {
  // Any two distinct colours will do, since pattern only maps them back to letters.
  const auto dark = platform::Color::rgb255(1, 2, 3);
  const auto light = platform::Color::rgb255(4, 5, 6);
  std::string out;
  for (const auto& color : KeyUtils::getColors(key, dark, light)) out += color == dark ? 'D' : 'L';
  return out;
}

TEST(KeyUtilsTest, DigitKeysAlternateGroupsOfFourThenThree) {
  // Lengths 5 to 10 trace the grouping: 9 gives 3+3+3 and 10 gives 4+3+3. The three-byte sequence
  // counts as one light character, and the digit after it is dark.
  struct Case {
    const char* key;
    const char* colours;
  } cases[] = {
      {"", ""},
      {"12", "DD"},
      {"12345", "DDDLL"},
      {"123456", "DDDLLL"},
      {"1234567", "DDDDLLL"},
      {"12345678", "DDDDLLLL"},
      {"123456789", "DDDLLLDDD"},
      {"1234567890", "DDDDLLLDDD"},
      {"a1b-2", "LDLLD"},
      {"\xe9\x8d\xb5" "1", "LD"},
  };
  // The key is printed with each failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(pattern(std::string(c.key)), c.colours) << c.key;
  EXPECT_EQ(pattern(std::nullopt), "");
}

TEST(KeyUtilsTest, ToDevicesHasItsOwnPairEveryOtherTypeTheOther) {
  EXPECT_EQ(KeyUtils::getDarkColor(1), platform::Color::rgb255(19, 84, 106));
  EXPECT_EQ(KeyUtils::getLightColor(1), platform::Color::rgb255(27, 157, 173));
  // Types 0, 2 and 3 sample the types other than 1.
  for (int type : {0, 2, 3}) {
    EXPECT_EQ(KeyUtils::getDarkColor(type), platform::Color::rgb255(142, 11, 33));
    EXPECT_EQ(KeyUtils::getLightColor(type), platform::Color::rgb255(244, 113, 135));
  }
}

}  // namespace
}  // namespace fv
