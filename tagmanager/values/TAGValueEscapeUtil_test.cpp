/*
 * Checks TAGValueEscapeUtil through table rows and direct calls. The rows cover URI escaping of
 * strings, chained codes and the static flag. Other cases cover pass-through with a logged error
 * for unsupported codes and non-strings, and the exact encoding and decoding of text. Each case
 * compares the error lines collected by the fixture's log.
 */
#include "tagmanager/values/TAGValueEscapeUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::stringValue;
using Lines = std::vector<std::string>;

// Builds the Int32 escaping array that applyEscapings reads; an empty vector gives an empty array,
// which leaves the value unchanged.
std::shared_ptr<TAGPBMutableArray> codes(const std::vector<std::int32_t>& values) {
  auto array = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Int32);
  for (auto value : values) array->addInt32(value);
  return array;
}

class TAGValueEscapeUtilTest : public ::testing::Test {
 protected:
  // Its errors() are compared after the calls, and clear() empties it between cases within one
  // test.
  fvtest::TagErrorLog log;
};

TEST_F(TAGValueEscapeUtilTest, EscapeUriPercentEncodesStringsAndKeepsTheStaticFlag) {
  struct Row {
    std::string text;
    std::vector<std::int32_t> escapings;
    bool isStatic;
    std::string expected;
  };
  const Row rows[] = {
      {"a b&c", {TAGPValue_EscapingEscapeUri}, true, "a%20b%26c"},
      {"/", {TAGPValue_EscapingEscapeUri}, false, "%2F"},
      {"a b", {TAGPValue_EscapingEscapeUri, TAGPValue_EscapingEscapeUri}, true, "a%2520b"},
      {"a b", {}, false, "a b"},
  };
  // Each row checks the result's type and text, and that the static flag, true or false, comes
  // through unchanged.
  for (const auto& row : rows) {
    auto input = TAGPValueAndStatic::valueWithValue(stringValue(row.text), row.isStatic);
    auto result = TAGValueEscapeUtil::applyEscapings(codes(row.escapings).get(), input);
    ASSERT_TRUE(result && result->value());
    EXPECT_EQ(result->value()->type(), TAGPValue_TypeString);
    EXPECT_EQ(result->value()->string(), row.expected) << row.text;
    EXPECT_EQ(result->isStatic(), row.isStatic) << row.text;
  }
  // Successful escaping logs nothing, so no row may leave an error line.
  EXPECT_EQ(log.errors(), Lines{});
}

TEST_F(TAGValueEscapeUtilTest, UnsupportedCodesAndNonStringsPassThroughWithAnErrorLine) {
  auto text = TAGPValueAndStatic::valueWithValue(stringValue("a b"), true);
  // A passed-through value is the same shared pointer, which is what EXPECT_EQ on shared_ptr
  // compares.
  EXPECT_EQ(TAGValueEscapeUtil::applyEscaping(TAGPValue_EscapingEscapeHtml, text), text);
  EXPECT_EQ(log.errors(), Lines{"Unsupported Value Escaping: 1"});

  log.clear();
  auto number = TAGPValueAndStatic::valueWithValue(integerValue(12), false);
  // Even through applyEscapings, a number is refused by applyEscaping and returned as it came.
  EXPECT_EQ(TAGValueEscapeUtil::applyEscapings(codes({TAGPValue_EscapingEscapeUri}).get(), number), number);
  EXPECT_EQ(log.errors(), Lines{"Escaping can only be applied to strings."});

  // A string value whose string was never set is no string to escape.
  log.clear();
  auto unset = TAGPValueAndStatic::valueWithValue(fvtest::makeValue(TAGPValue_TypeString), false);
  EXPECT_EQ(TAGValueEscapeUtil::applyEscaping(TAGPValue_EscapingEscapeUri, unset), unset);
  EXPECT_EQ(log.errors(), Lines{"Escaping can only be applied to strings."});
  EXPECT_FALSE(TAGValueEscapeUtil::isValidStringType(nullptr));
  // An empty string set on a String value still counts as a string.
  EXPECT_TRUE(TAGValueEscapeUtil::isValidStringType(stringValue("").get()));
}

TEST_F(TAGValueEscapeUtilTest, UrlEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(TAGValueEscapeUtil::urlEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(TAGValueEscapeUtil::urlEncode("!*'();:@&=+$,/?%#[] \"<é"),
            "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20%22%3C%C3%A9");
  // "+" stays as it is rather than becoming a space, and "%C3%A9" decodes to the UTF-8 bytes of é.
  EXPECT_EQ(TAGValueEscapeUtil::urlDecode("a%20b%2Fc%C3%A9+"), "a b/cé+");
  EXPECT_EQ(TAGValueEscapeUtil::urlDecode("%FF"), std::nullopt);  // no UTF-8
  // An escape cut short after one hex digit is malformed, so nothing comes back.
  EXPECT_EQ(TAGValueEscapeUtil::urlDecode("%2"), std::nullopt);
}

}  // namespace
}  // namespace fv
