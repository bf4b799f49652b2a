/*
 * Tests Regex through its public calls: option bits, the first match with its capture ranges,
 * groups that took no part, patterns that do not compile, byte offsets over multi-byte and
 * malformed UTF-8, whole-text matching, and matches that give up. The helpers compiled and
 * firstMatchText record a failed compile or match as a test failure, so most tests can be tables
 * of cases.
 */
#include "platform/core/Regex.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

Regex compiled(std::string_view pattern, Regex::Options options = 0) {
  auto regex = Regex::compile(pattern, options);
  // The message names the pattern and, when compiling failed, the error's description.
  EXPECT_TRUE(regex.ok()) << pattern << ": " << (regex ? "" : regex.error().description());
  return *regex;
}

// The whole match's text, "" for no match; fails the test when it gave up.
std::string firstMatchText(const Regex& regex, std::string_view text) {
  auto match = regex.firstMatch(text);
  EXPECT_TRUE(match.ok()) << regex.pattern();
  // A match that gave up and a text with no match both give "", so only the EXPECT above tells
  // them apart.
  if (!match || !*match) return "";
  return (*match)->group(0).value_or("(no range)");
}

TEST(Regex, CaseInsensitiveIsTheOnlyOptionThatActs) {
  struct Case {
    Regex::Options options;
    const char* want;
  } cases[] = {
      {0, ""},
      {Regex::kCaseInsensitive, "aBc"},
      {1024, ""},  // bits without a meaning here are accepted and ignored
      {Regex::kCaseInsensitive | 1024, "aBc"},
      {0xFFFFFFFE, ""},
  };
  for (const auto& c : cases) {
    // Only the case-insensitive bit lets "abc" find "aBc", at byte 2 of the text.
    EXPECT_EQ(firstMatchText(compiled("abc", c.options), "x aBc y"), c.want) << c.options;
  }
  // Ignored bits are still kept: options() hands back 1025 as given.
  EXPECT_EQ(compiled("abc", 1025).options(), 1025u);
}

TEST(Regex, FirstMatchAnywhereWithItsCaptureRanges) {
  const Regex regex = compiled("(\\d+)\\s*([smhd]?)");
  auto match = regex.firstMatch("after 15 m and 20s");
  ASSERT_TRUE(match.ok());
  ASSERT_TRUE(match->has_value());
  const RegexMatch& m = **match;
  EXPECT_EQ(m.numberOfRanges(), 3u);
  // "after " is 6 bytes, so the match starts at 6, and "15 m" (digits, space, unit) is 4 bytes
  // long.
  EXPECT_EQ(m.range(0), (TextRange{6, 4}));
  EXPECT_EQ(m.group(1), "15");
  EXPECT_EQ(m.group(2), "m");
  // Range 3 is not below numberOfRanges() (3), so it is nullopt.
  EXPECT_EQ(m.range(3), std::nullopt);

  // No match is a success holding an empty optional, not an error.
  auto none = regex.firstMatch("no digits");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Regex, AGroupThatTookNoPartHasNoRange) {
  // Only the second alternative matches, at byte 1, so group 1 took no part.
  auto match = compiled("(a)|(b)").firstMatch("xb");
  ASSERT_TRUE(match.ok() && match->has_value());
  EXPECT_EQ((*match)->numberOfRanges(), 3u);
  EXPECT_EQ((*match)->range(1), std::nullopt);
  EXPECT_EQ((*match)->group(1), std::nullopt);
  EXPECT_EQ((*match)->range(2), (TextRange{1, 1}));

  // An optional group that matched nothing took part: its range is empty.
  auto empty = compiled("x(y?)").firstMatch("x");
  ASSERT_TRUE(empty.ok() && empty->has_value());
  // y? matched nothing right after "x", so the range starts at byte 1 and has length 0.
  EXPECT_EQ((*empty)->range(1), (TextRange{1, 0}));
}

TEST(Regex, PatternsThatDoNotCompileAreErrorValues) {
  // "\xff" is refused before ICU sees it, as not UTF-8; the others fail in ICU's parser.
  for (const char* pattern : {"(", "a{2,1}", "[z-a]", "*", "\xff"}) {
    auto regex = Regex::compile(pattern);
    ASSERT_FALSE(regex.ok()) << pattern;
    EXPECT_EQ(regex.error().domain(), kRegexErrorDomain);
    EXPECT_EQ(regex.error().code(), kRegexInvalidPatternError);
  }
  // The missing ')' is found at the end of "ab(", unit 3, which is also byte 3 since the pattern
  // is ASCII.
  EXPECT_NE(Regex::compile("ab(").error().localizedDescription().find("offset 3"), std::string::npos)
      << Regex::compile("ab(").error().localizedDescription();
}

TEST(Regex, OffsetsCountBytesOfTheUtf8Text) {
  // e-acute takes 2 bytes, the euro sign 3, the emoji 4 (2 UTF-16 units),
  // and a stray byte 1 (matched as U+FFFD).
  const std::string text = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80z\xc3\xa9z";
  struct Case {
    const char* pattern;
    TextRange want;
  } cases[] = {
      {"\xe2\x82\xac", {2, 3}},
      {"\xf0\x9f\x98\x80", {5, 4}},
      {"\\x{FFFD}z", {9, 2}},
      {"z\xc3\xa9z", {10, 4}},
      {"z(\\w)", {10, 3}},
      {"\xc3\x89", {0, 2}},  // upper-case e-acute, case-insensitive below
  };
  for (const auto& c : cases) {
    // Case-insensitive matching leaves the other patterns' ranges as they are, and lets upper-case
    // e-acute find the lower-case one at byte 0.
    auto match = compiled(c.pattern, Regex::kCaseInsensitive).firstMatch(text);
    ASSERT_TRUE(match.ok() && match->has_value()) << c.pattern;
    EXPECT_EQ((*match)->range(0), c.want) << c.pattern;
  }
  // Case-sensitive: "z" at byte 10, then \w takes the e-acute at bytes 11-12, so group 1 is those
  // two bytes.
  auto groups = compiled("z(\\w)").firstMatch(text);
  ASSERT_TRUE(groups.ok() && groups->has_value());
  EXPECT_EQ((*groups)->group(1), "\xc3\xa9");
}

TEST(Regex, WholeTextMatch) {
  const Regex regex = compiled("^(\\d+)\\s*([smhd]?)$");
  EXPECT_TRUE(*regex.matchesWhole("15 m"));
  EXPECT_TRUE(*compiled("a.c").matchesWhole("abc"));
  EXPECT_FALSE(*compiled("a.c").matchesWhole("abcd"));
  EXPECT_FALSE(*compiled("b").matchesWhole("abc"));
  // An empty pattern reaches ICU in its NUL-terminated form.
  EXPECT_TRUE(*compiled("").matchesWhole(""));
  EXPECT_FALSE(*compiled("").matchesWhole("a"));
  // The empty pattern matches an empty run at byte 0, which the helper also reports as "".
  EXPECT_EQ(firstMatchText(compiled(""), "abc"), "");
}

TEST(Regex, RunawayMatchesGiveUp) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
  } cases[] = {
      // Backtracks through every way of splitting the run: too much work.
      {"work", "(a+)+$", std::string(40, 'a') + "b"},
      // Keeps a backtracking frame per character: too much memory.
      {"memory", "(a|b)*c", std::string(1'000'000, 'a')},
  };
  for (const auto& c : cases) {
    const Regex regex = compiled(c.pattern);
    // Both calls have to fail with kRegexGaveUpError rather than report no match.
    auto match = regex.firstMatch(c.text);
    ASSERT_FALSE(match.ok()) << c.name;
    EXPECT_EQ(match.error().domain(), kRegexErrorDomain) << c.name;
    EXPECT_EQ(match.error().code(), kRegexGaveUpError) << c.name;
    auto whole = regex.matchesWhole(c.text);
    ASSERT_FALSE(whole.ok()) << c.name;
    EXPECT_EQ(whole.error().code(), kRegexGaveUpError) << c.name;
    // Giving up leaves the pattern as good as before.
    EXPECT_EQ(firstMatchText(regex, "aac"), c.name == std::string("work") ? "" : "aac");
  }
  // Without the trailing "b", the greedy a+ reaches the end and $ matches at once, well within the
  // bound.
  EXPECT_EQ(firstMatchText(compiled("(a+)+$"), std::string(40, 'a')), std::string(40, 'a'));
}

}  // namespace
}  // namespace platform
