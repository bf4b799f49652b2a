/*
 * Runs the "_jn" macro over lists, maps and single values with each escape, then checks addTo's
 * splitting into characters and escape() directly.
 */
#include "tagmanager/macros/TAGJoinerMacro.h"

#include <gtest/gtest.h>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::listValue;
using fvtest::mapValue;
using fvtest::stringValue;

TEST(TAGJoinerMacroTest, JoinsListsMapsAndSingleValues) {
  const auto s = [](const char* text) { return stringValue(text); };
  // Two keys against one value, which the macro refuses with an error.
  auto uneven = mapValue({s("k"), s("k2")}, {s("v")});
  TAGJoinerMacro joiner;
  // Each case gives a name, the parameters, the expected text ("default" for the default value)
  // and any error lines. In the backslash cases, the backslashes and separator characters inside
  // each item get a backslash, while the joining separators stay bare: "a,b" and "c\d" joined by
  // "," give "a\,b,c\\d".
  fvtest::expectCalls(joiner, {
      {"list", {{"arg0", listValue({s("a"), s("b")})}, {"item_separator", s(",")}}, R"("a,b")"},
      {"list without separator", {{"arg0", listValue({s("a"), integerValue(1)})}}, R"("a1")"},
      {"map with defaults", {{"arg0", mapValue({s("k")}, {s("v")})}}, R"("k=v")"},
      {"map",
       {{"arg0", mapValue({s("k"), s("k2")}, {s("v"), s("v2")})},
        {"item_separator", s(";")},
        {"key_value_separator", s(":")}},
       R"("k:v;k2:v2")"},
      {"single value", {{"arg0", integerValue(5)}}, R"("5")"},
      {"empty list", {{"arg0", listValue({})}, {"item_separator", s(",")}}, R"("")"},
      // A backslash before each backslash and each separator character.
      {"backslash",
       {{"arg0", listValue({s("a,b"), s(R"(c\d)")})}, {"item_separator", s(",")}, {"escape", s("backslash")}},
       R"("a\,b,c\\d")"},
      {"backslash in a map",
       {{"arg0", mapValue({s("a=b")}, {s("c&d")})}, {"item_separator", s("&")}, {"escape", s("backslash")}},
       R"("a\=b=c\&d")"},
      {"backslash of a single value", {{"arg0", s("x,y")}, {"item_separator", s(",")}, {"escape", s("backslash")}},
       R"("x\,y")"},
      {"backslash as a separator",
       {{"arg0", listValue({s(R"(a\b)"), s("c")})}, {"item_separator", s(R"(\)")}, {"escape", s("backslash")}},
       R"("a\\b\c")"},
      {"multi-byte separator",
       {{"arg0", listValue({s("aéb"), s("c")})}, {"item_separator", s("é")}, {"escape", s("backslash")}},
       R"("a\ébéc")"},
      {"url",
       {{"arg0", listValue({s("a b"), s("c&d")})}, {"item_separator", s("&")}, {"escape", s("url")}},
       R"("a%20b&c%26d")"},
      // Failures.
      {"unknown escape", {{"arg0", s("x")}, {"escape", s("html")}}, "default", {"Joiner: unsupported escape type"}},
      {"uneven map", {{"arg0", uneven}}, "default", {"Joiner: map value with unequal key and value counts"}},
  });
}

TEST(TAGJoinerMacroTest, CharacterSetsHoldWholeCharacters) {
  TAGJoinerMacro::CharacterSet set;
  // "é" is two bytes in UTF-8 but goes in as one entry.
  TAGJoinerMacro::addTo(set, "a,é");
  // "\xff" cannot start a UTF-8 sequence, so it goes in as a one-byte entry; the second "," is a
  // duplicate and adds nothing.
  TAGJoinerMacro::addTo(set, "\xff,");
  EXPECT_EQ(set, (TAGJoinerMacro::CharacterSet{"a", ",", "é", "\xff"}));
  // The text's "\" is doubled only once even though the set holds it, "é" gets one backslash, and
  // "," stays bare because it is not in the set.
  EXPECT_EQ(TAGJoinerMacro::escape("é,\\", TAGJoinerMacro::EscapeType::Backslash, {"é", "\\"}), "\\é,\\\\");
  // With no escaping, the set is ignored.
  EXPECT_EQ(TAGJoinerMacro::escape("a b", TAGJoinerMacro::EscapeType::None, {" "}), "a b");
}

}  // namespace
}  // namespace fv
