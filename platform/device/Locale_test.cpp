/*
 * Tests the Locale.h functions: setting and clearing the preferred languages, collation by the
 * first language with case ignored and accents kept, Unicode case-folded search, grouped integers
 * and word capitalisation. The fixture tests set the language list and the fixture clears it
 * afterwards, so one test's choice never leaks into the next. The search test uses plain TEST
 * because containsIgnoringCase folds with the default rules and never reads the languages.
 */
#include "platform/device/Locale.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

class LocaleTest : public ::testing::Test {
 protected:
  // Runs even when an EXPECT has failed, so every later test sees the environment's languages
  // again.
  ~LocaleTest() override { setPreferredLanguages(std::nullopt); }
};

// Turns an ordering into -1, 0 or 1 so that table rows can hold plain ints: less gives -1 and
// equivalent gives 0.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST_F(LocaleTest, SetLanguagesReplaceTheEnvironmentsUntilCleared) {
  setPreferredLanguages(std::vector<std::string>{"ko-KR", "en"});
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"ko-KR", "en"}));
  setPreferredLanguages(std::nullopt);
  // After clearing, the list comes from the environment, which yields "en" when nothing names a
  // language, so only non-emptiness can be checked on any machine.
  EXPECT_FALSE(preferredLanguages().empty());
}

TEST_F(LocaleTest, ComparisonIgnoresCaseButNotAccentsInTheLanguagesOrder) {
  setPreferredLanguages(std::vector<std::string>{"en"});
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } english[] = {
      {"apple", "Apple", 0},          {"apfel", "\xc3\x84pfel", -1},  // Äpfel: the accent counts
      {"\xc3\x84pfel", "banana", -1}, {"file10", "File2", -1},
      {"zebra", "\xc3\xb6l", 1},      // English sorts ö with o
      {"bad\xff", "bad\xff", 0},      // malformed bytes compare, as U+FFFD
  };
  // "file10" sorts before "File2" because the collator compares the digits as characters: '1'
  // against '2' decides before any number value is read.
  for (const auto& c : english) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(localizedCaseInsensitiveCompare(c.a, c.b)), c.expected);
  }
  // Swedish puts ö after z.
  setPreferredLanguages(std::vector<std::string>{"sv-SE"});
  // Collators are cached by language, so "sv_SE" opens a second collator here instead of reusing
  // the English one.
  EXPECT_EQ(sign(localizedCaseInsensitiveCompare("zebra", "\xc3\xb6l")), -1);
}

TEST(LocaleSearchTest, ContainsIgnoresCaseBeyondAscii) {
  struct Case {
    const char* text;
    const char* part;
    bool expected;
  } cases[] = {
      {"Ann Smith", "SMI", true},
      {"\xc3\x84pfel", "\xc3\xa4pf", true},   // "Äpfel" contains "äpf"
      {"STRASSE", "stra\xc3\x9f" "e", true},  // the sharp s folds to "ss"
      {"\xce\xa3\xce\x99\xce\x93\xce\x9c\xce\x91", "\xcf\x83\xce\xb9", true},  // capital sigma folds too
      {"apfel", "\xc3\xa4pf", false},         // accents still count
      {"bob", "bobby", false},
      {"anything", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.part);
    // Expectations hold whatever the language list is, since folding here uses no language rules.
    EXPECT_EQ(containsIgnoringCase(c.text, c.part), c.expected);
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST_F(LocaleTest, IntegersAreGroupedAsTheFirstLanguageWrites) {
  struct Case {
    const char* language;
    long long number;
    const char* expected;
  } cases[] = {
      {"en", 1234, "1,234"}, {"en-US", 1234567, "1,234,567"}, {"de-DE", 1234, "1.234"},
      {"en", 12, "12"},      {"en", -1234, "-1,234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    setPreferredLanguages(std::vector<std::string>{c.language});
    // Each row replaces the list, so the formatter is opened for that row's language; the fixture
    // clears the last one.
    EXPECT_EQ(formatGroupedInteger(c.number), c.expected);
  }
}

TEST_F(LocaleTest, CapitalizedWordsWorkBeyondAscii) {
  setPreferredLanguages(std::vector<std::string>{"en"});
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"coffee shop", "Coffee Shop"},
      {"COFFEE shop", "Coffee Shop"},
      {"\xc3\xa9" "cole ancienne", "\xc3\x89" "cole Ancienne"},         // école -> École
      {"\xd0\xba\xd0\xb0\xd1\x84\xd0\xb5", "\xd0\x9a\xd0\xb0\xd1\x84\xd0\xb5"},  // кафе -> Кафе
      {"", ""},
      {"bad\xff word", "Bad\xef\xbf\xbd Word"},  // repaired, then capitalised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty row returns early in capitalizedWords without opening a case map.
    EXPECT_EQ(capitalizedWords(c.text), c.expected);
  }
}

}  // namespace
}  // namespace platform
