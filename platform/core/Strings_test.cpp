#include "platform/core/Strings.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Strings, TrimRemovesSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x"},  // no-break space, ideographic space, line separator
      {" \n ", ""},
      {"\xc3\xa9 ", "\xc3\xa9"},  // a letter whose last byte looks like nothing special
      {"\xa0x", "\xa0x"},         // a stray continuation byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(Strings, SplitJoinReplace) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b::", "::"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(split("abc", ""), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(join(split("x/y/z", "/"), "/"), "x/y/z");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("$$N$$ of $$N$$", "$$N$$", "3"), "3 of 3");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST(Strings, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoringCase("ab", "abc"));
  EXPECT_TRUE(compareIgnoringCase("apple", "Banana") < 0);
  EXPECT_TRUE(compareIgnoringCase("b", "A") > 0);
  EXPECT_TRUE(compareIgnoringCase("ab", "AB") == 0);
  EXPECT_TRUE(compareIgnoringCase("ab", "abc") < 0);
  EXPECT_EQ(toLowerAscii("MiXeD \xc3\x89"), "mixed \xc3\x89");
  EXPECT_EQ(toUpperAscii("MiXeD 1"), "MIXED 1");
}

TEST(Strings, Utf8ValidationAndUtf16Conversion) {
  struct Case {
    const char* utf8;
    bool valid;
    std::size_t utf16;
  } cases[] = {
      {"abc", true, 3},
      {"\xc3\xa9", true, 1},
      {"\xe2\x82\xac", true, 1},
      {"\xf0\x9f\x98\x80", true, 2},  // outside the BMP: a surrogate pair
      {"\xc0\xaf", false, 2},         // overlong
      {"\xed\xa0\x80", false, 3},     // encoded surrogate
      {"\xf4\x90\x80\x80", false, 4}, // above U+10FFFF
      {"\xe2\x82", false, 2},         // cut off
      {"\x80", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.utf8), c.valid) << c.utf8;
    EXPECT_EQ(utf16Length(c.utf8), c.utf16) << c.utf8;
    // Repaired text is valid, keeps valid text as it is and has one U+FFFD
    // per malformed byte.
    const std::string repaired = toValidUtf8(c.utf8);
    EXPECT_TRUE(isValidUtf8(repaired)) << c.utf8;
    EXPECT_EQ(utf16Length(repaired), c.utf16) << c.utf8;
    if (c.valid) {
      EXPECT_EQ(repaired, c.utf8);
    }
    auto u16 = utf8ToUtf16(c.utf8);
    EXPECT_EQ(u16.has_value(), c.valid);
    if (u16) {
      EXPECT_EQ(u16->size(), c.utf16);
      EXPECT_EQ(utf16ToUtf8(*u16), c.utf8);
    }
  }
  EXPECT_EQ(utf16ToUtf8(u"a\xD800"), "a\xef\xbf\xbd");
}

TEST(Strings, Utf8PrefixNeverEndsInsideASequence) {
  const std::string text = "ab\xc3\xa9\xf0\x9f\x98\x80";  // a b e-acute, an emoji
  EXPECT_EQ(utf8Prefix(text, 100), text);
  EXPECT_EQ(utf8Prefix(text, 3), "ab");
  EXPECT_EQ(utf8Prefix(text, 4), "ab\xc3\xa9");
  EXPECT_EQ(utf8Prefix(text, 7), "ab\xc3\xa9");
  EXPECT_EQ(utf8Prefix(text, 0), "");
}

TEST(Strings, NumberParsingReportsFailure) {
  struct IntCase {
    const char* in;
    std::optional<std::int64_t> want;
  } ints[] = {{"42", 42}, {"-7", -7}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
              {"1x", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;

  struct DoubleCase {
    const char* in;
    std::optional<double> want;
  } doubles[] = {{"2.5", 2.5}, {"-1e3", -1000}, {"+.5", 0.5}, {"7", 7}, {"1e400", std::nullopt},
                 {"nan", std::nullopt}, {"inf", std::nullopt}, {"1.5 ", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : doubles) EXPECT_EQ(parseDouble(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
