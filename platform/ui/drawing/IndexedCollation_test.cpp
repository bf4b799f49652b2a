/*
 * Checks the English title list and index-title lookup, and how texts are placed into sections
 * across several languages. The texts cover leading spaces, digits, empty input, malformed bytes
 * and other scripts. It also checks the language-dependent, case-blind sort order, that current()
 * reads the preferred languages when called, and that a copy answers the same from another thread.
 */
#include "platform/ui/drawing/IndexedCollation.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/device/Locale.h"

namespace platform {
namespace {

TEST(IndexedCollationTest, EnglishHasTheLettersThenAHash) {
  const IndexedCollation english("en");
  const auto& titles = english.sectionTitles();
  // 26 letters plus the trailing "#".
  ASSERT_EQ(titles.size(), 27u);
  EXPECT_EQ(titles.front(), "A");
  EXPECT_EQ(titles[25], "Z");
  EXPECT_EQ(titles.back(), "#");
  EXPECT_EQ(english.sectionIndexTitles(), titles);
  EXPECT_EQ(english.sectionForSectionIndexTitleAtIndex(3), 3);
  // Both an index past the end and a negative one answer 26, the "#" section.
  EXPECT_EQ(english.sectionForSectionIndexTitleAtIndex(99), 26);
  EXPECT_EQ(english.sectionForSectionIndexTitleAtIndex(-1), 26);
}

TEST(IndexedCollationTest, TextsFallIntoTheSectionOfTheirFirstLetter) {
  struct Case {
    const char* language;
    const char* text;
    const char* section;
  } cases[] = {
      {"en", "anna", "A"},        {"en", "Zed", "Z"},          {"en", "\xc3\x89mile", "E"},  // Émile
      {"en", "  bob", "B"},       {"en", "42 Street", "#"},    {"en", "", "#"},
      {"en", "\xea\xb9\x80", "#"},                                                            // 김 in English
      {"en", "\xff\xfe", "#"},                                                                // malformed
      {"de", "\xc3\x96l", "O"},                                                               // Öl in German
      {"sv", "\xc3\x96l", "\xc3\x96"},                                                        // in Swedish: Ö
      {"ko", "\xea\xb9\x80", "\xe3\x84\xb1"},                                                 // 김 under ㄱ
  };
  // Each case builds its own collation, so the language comes from the case rather than from the
  // user's settings.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.text);
    const IndexedCollation collation(c.language);
    const int section = collation.sectionForText(c.text);
    // The bounds are asserted before indexing, so a bad section number fails the case instead of
    // reading outside titles.
    ASSERT_GE(section, 0);
    ASSERT_LT(section, static_cast<int>(collation.sectionTitles().size()));
    EXPECT_EQ(collation.sectionTitles()[static_cast<std::size_t>(section)], c.section);
  }
}

TEST(IndexedCollationTest, SortingIgnoresCaseAndFollowsTheLanguage) {
  const std::vector<std::string> names{"bob", "Zoe", "\xc3\xa9mile", "Anna", "adam", "\xc3\xb6rjan", "oskar"};
  const auto key = [](const std::string& s) { return s; };
  // In English an accented letter sorts with its base letter, and case is ignored, so "adam"
  // precedes "Anna".
  EXPECT_EQ(IndexedCollation("en").sorted(names, key),
            (std::vector<std::string>{"adam", "Anna", "bob", "\xc3\xa9mile", "\xc3\xb6rjan", "oskar", "Zoe"}));
  // In Swedish ö comes after z.
  EXPECT_EQ(IndexedCollation("sv").sorted(names, key).back(), "\xc3\xb6rjan");
  EXPECT_EQ(IndexedCollation("en").compare("Anna", "anna"), std::weak_ordering::equivalent);
}

TEST(IndexedCollationTest, CurrentFollowsThePreferredLanguageAndCopiesShareFromAnyThread) {
  setPreferredLanguages(std::vector<std::string>{"sv-SE"});
  const IndexedCollation swedish = IndexedCollation::current();
  // The preferred languages are reset right after current(), so the later checks show that the
  // value keeps the tag it was made with.
  setPreferredLanguages(std::nullopt);
  EXPECT_EQ(swedish.languageTag(), "sv-SE");
  const IndexedCollation copy = swedish;
  int wrong = 0;
  // The copy shares the first value's immutable table, and here it is read from a second thread
  // 100 times.
  std::thread other([&] {
    for (int i = 0; i < 100; ++i)
      if (copy.sectionTitles()[static_cast<std::size_t>(copy.sectionForText("\xc3\x96l"))] != "\xc3\x96") ++wrong;
  });
  other.join();
  EXPECT_EQ(wrong, 0);
  // An invalid tag falls back to the root alphabet, whose first title is "A".
  EXPECT_EQ(IndexedCollation("not a tag!").sectionTitles().front(), "A");
}

}  // namespace
}  // namespace platform
