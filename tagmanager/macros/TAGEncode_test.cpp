/*
 * Runs TAGEncode through a table of named calls, each giving parameters, the described result and,
 * for failures, the error lines expected.
 */
#include "tagmanager/macros/TAGEncode.h"

#include <gtest/gtest.h>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::integerValue;
using fvtest::stringValue;

TEST(TAGEncodeTest, ReEncodesArg0OrGivesTheDefaultValue) {
  const auto s = [](const char* text) { return stringValue(text); };
  TAGEncode encode;
  // Worked numbers: "abc" is bytes 61 62 63, giving "616263"; the integer 12 becomes the text
  // "12", bytes 31 32; "~~~" is 7E 7E 7E, whose base64 "fn5+" becomes "fn5-" in the web-safe
  // alphabet. The text "false" converts to false, so padding stays. Decoding with the default
  // padding still accepts the unpadded "YWJjZA". Base16 output is uppercase, as "7E7E7E" shows.
  // The missing and empty arg0 rows expect no error line, unlike the bad-input rows.
  fvtest::expectCalls(encode, {
      {"defaults: text to base16", {{"arg0", s("abc")}}, R"("616263")"},
      {"a number's text", {{"arg0", integerValue(12)}}, R"("3132")"},
      {"base64", {{"arg0", s("abcd")}, {"output_format", s("base64")}}, R"("YWJjZA==")"},
      {"base64 without padding",
       {{"arg0", s("abcd")}, {"output_format", s("base64")}, {"no_padding", booleanValue(true)}}, R"("YWJjZA")"},
      {"no_padding false", {{"arg0", s("abcd")}, {"output_format", s("base64")}, {"no_padding", s("false")}},
       R"("YWJjZA==")"},
      {"base64url", {{"arg0", s("~~~")}, {"output_format", s("base64url")}}, R"("fn5-")"},
      {"from base16", {{"arg0", s("616263")}, {"input_format", s("base16")}, {"output_format", s("base64")}},
       R"("YWJj")"},
      {"from base64 without padding", {{"arg0", s("YWJjZA")}, {"input_format", s("base64")}}, R"("61626364")"},
      {"from base64url", {{"arg0", s("fn5-")}, {"input_format", s("base64url")}}, R"("7E7E7E")"},
      // Failures.
      {"no arg0", {}, "default"},
      {"empty arg0", {{"arg0", s("")}}, "default"},
      {"not base16", {{"arg0", s("GG")}, {"input_format", s("base16")}}, "default", {"Encode: invalid input: GG"}},
      {"odd base16", {{"arg0", s("ABC")}, {"input_format", s("base16")}}, "default", {"Encode: invalid input: ABC"}},
      {"not base64", {{"arg0", s("@@@")}, {"input_format", s("base64")}}, "default", {"Encode: invalid input: @@@"}},
      {"unknown input format", {{"arg0", s("abc")}, {"input_format", s("rot13")}}, "default",
       {"Encode: unknown input format: rot13"}},
      {"unknown output format", {{"arg0", s("abc")}, {"output_format", s("rot13")}}, "default",
       {"Encode: unknown output format: rot13"}},
  });
}

}  // namespace
}  // namespace fv
