/*
 * Tests the wire-format text rules: percent encoding and decoding both ways, rejection of broken
 * escapes, splitting queries into ordered pairs, and the number texts of hit fields, down to the
 * limits of the 64-bit integers.
 */
#include "analytics/LMAStringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace fv {
namespace {

using platform::Dictionary;

// The escape set takes in "%" itself, so "%20" becomes "%2520" and cannot be read back as a space.
TEST(LMAStringUtilTest, PercentEncodeEscapesTheProtocolsSet) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain-text_1.0~", "plain-text_1.0~"},
      {"a b", "a+b"},
      {"a&b=c", "a%26b%3Dc"},
      {"it's", "it's"},
      {"it\u2019s", "it%E2%80%99s"},
      {":/?#[]@!$&()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%28%29%2A%2B%2C%3B%3D"},
      {"100% \"<>\\^`{|}", "100%25+%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"%20", "%2520"},
      {"caf\u00e9 \u65e5\u672c", "caf%C3%A9+%E6%97%A5%E6%9C%AC"},
      {"line\nbreak\ttab", "line%0Abreak%09tab"},
      {"", ""},
  };
  // Each case runs both ways: decoding the expected text must give back the original, so the table
  // also tests percentDecode.
  for (const auto& c : cases) {
    EXPECT_EQ(LMAStringUtil::percentEncode(c.text), c.want) << c.text;
    EXPECT_EQ(LMAStringUtil::percentDecode(c.want), c.text) << c.want;
  }
}

TEST(LMAStringUtilTest, PercentDecodeTakesPlusAsSpaceAndRefusesBrokenEscapes) {
  EXPECT_EQ(LMAStringUtil::percentDecode("a+b%2Bc"), "a b+c");
  // Lowercase hex digits are accepted.
  EXPECT_EQ(LMAStringUtil::percentDecode("%e2%80%99"), "\u2019");
  // A lone or short "%", digits that are not hex, a cut-off UTF-8 sequence ("%E2%80") and a byte
  // that cannot start UTF-8 ("%FF") each give nullopt, not a partial text.
  for (const char* broken : {"%", "%4", "%zz", "abc%g1", "%E2%80", "%FF"}) {
    EXPECT_EQ(LMAStringUtil::percentDecode(broken), std::nullopt) << broken;
  }
}

TEST(LMAStringUtilTest, QueriesDecodeIntoOrderedPairs) {
  EXPECT_EQ(LMAStringUtil::urlParams("https://h/collect?v=1&t=event"), "v=1&t=event");
  EXPECT_EQ(LMAStringUtil::urlParams("https://h/collect?"), "");
  EXPECT_EQ(LMAStringUtil::urlParams("https://h/collect"), "");
  // Only the first "?" splits; later ones stay in the query.
  EXPECT_EQ(LMAStringUtil::urlParams("a?b?c"), "b?c");

  // Trace: the second "t" replaces "event" with "screen" but keeps the first position; "flag"
  // without "=" gets ""; "x=a=b" splits at the first "="; the empty piece is skipped; "bad" (value
  // fails) and "%q" (key fails) are dropped.
  EXPECT_EQ(LMAStringUtil::decodeParametersFromQuery("t=event&ea=a+b&flag&x=a=b&t=screen&&bad=%zz&%q=1"),
            (Dictionary{{"t", "screen"}, {"ea", "a b"}, {"flag", ""}, {"x", "a=b"}}));
  EXPECT_EQ(LMAStringUtil::decodeParametersFromQuery(""), Dictionary());

  EXPECT_EQ(LMAStringUtil::decodeParametersFromUrl("https://h/collect?cd=Home%20Screen"),
            (Dictionary{{"cd", "Home Screen"}}));
  EXPECT_EQ(LMAStringUtil::decodeParametersFromUrl("https://h/collect"), Dictionary());
  // Text that is not a URL gives nullopt, while a URL without a query gives an empty dictionary.
  EXPECT_EQ(LMAStringUtil::decodeParametersFromUrl("not a url"), std::nullopt);
}

TEST(LMAStringUtilTest, SmallTextHelpers) {
  EXPECT_EQ(LMAStringUtil::stripLeadingAmpersand("&tid"), "tid");
  // Only one "&" is removed.
  EXPECT_EQ(LMAStringUtil::stripLeadingAmpersand("&&x"), "&x");
  EXPECT_EQ(LMAStringUtil::stripLeadingAmpersand("number"), "number");
  EXPECT_EQ(LMAStringUtil::trim(" \t value \r\n"), "value");
  EXPECT_EQ(LMAStringUtil::intString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(LMAStringUtil::uintString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(LMAStringUtilTest, DecimalStringDropsTrailingZerosAfterThePoint) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  } cases[] = {
      {1.5, 2, "1.5"},  {2.0, 2, "2"},      {100.0, 0, "100"}, {100.0, 2, "100"}, {0.125, 2, "0.12"},
      {-3.10, 3, "-3.1"}, {0.0, 4, "0"}, {1234.5678, 1, "1234.6"}, {10.0, -1, "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMAStringUtil::decimalString(c.value, c.decimals), c.want) << c.value << " with " << c.decimals;
  }
}

TEST(LMAStringUtilTest, CurrencyMicrosStringCoversTheWholeRange) {
  struct Case {
    std::int64_t micros;
    const char* want;
  } cases[] = {
      {0, "0"},
      {500000, ".5"},
      {-500000, "-.5"},
      {1500000, "1.5"},
      {2000000, "2"},
      {-2000000, "-2"},
      {3, ".000003"},
      {-3, "-.000003"},
      {12345678, "12.345678"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(LMAStringUtil::currencyMicrosString(c.micros), c.want) << c.micros;
}

}  // namespace
}  // namespace fv
