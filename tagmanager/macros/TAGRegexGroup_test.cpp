/*
 * Checks TAGRegexGroup through a table: each row gives a case name, the parameters, the expected
 * result (a quoted string or "default") and, optionally, the error lines it must log. A second
 * test feeds a pattern with nested quantifiers that can never match and expects the search to give
 * up with a warning rather than an answer.
 */
#include "tagmanager/macros/TAGRegexGroup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::integerValue;
using fvtest::stringValue;
using Lines = std::vector<std::string>;

TEST(TAGRegexGroupTest, AnswersAGroupOfTheFirstMatchOrTheDefaultValue) {
  const auto s = [](const char* text) { return stringValue(text); };
  // The first match is "abc123": "xx" is followed by a space, not a digit, so the search moves on.
  const auto text = s("xx abc123 def456");
  const auto pattern = s("([a-z]+)(\\d+)");
  TAGRegexGroup regexGroup;
  // Worked rows: group "1.9" truncates to 1, giving "abc". "(a)|(b)" on "b" matches through group
  // 2, which leaves the default group 1 unmatched. "x" logs the conversion error before the group
  // error. "1e12" fails on the double path and 4294967297 fails on the integer path.
  fvtest::expectCalls(regexGroup, {
      {"first group by default", {{"arg0", text}, {"arg1", pattern}}, R"("abc")"},
      {"whole match", {{"arg0", text}, {"arg1", pattern}, {"group", integerValue(0)}}, R"("abc123")"},
      {"second group", {{"arg0", text}, {"arg1", pattern}, {"group", s("2")}}, R"("123")"},
      {"fraction truncated", {{"arg0", text}, {"arg1", pattern}, {"group", s("1.9")}}, R"("abc")"},
      {"ignore case", {{"arg0", s("ABC")}, {"arg1", s("(abc)")}, {"ignore_case", booleanValue(true)}}, R"("ABC")"},
      // Failures.
      {"case", {{"arg0", s("ABC")}, {"arg1", s("(abc)")}}, "default"},
      {"no such group", {{"arg0", text}, {"arg1", pattern}, {"group", integerValue(3)}}, "default"},
      {"group took no part", {{"arg0", s("b")}, {"arg1", s("(a)|(b)")}}, "default"},
      {"negative group", {{"arg0", text}, {"arg1", pattern}, {"group", integerValue(-1)}}, "default"},
      {"group no number",
       {{"arg0", text}, {"arg1", pattern}, {"group", s("x")}},
       "default",
       {"Failed to convert x to a number.", "Invalid group number: x"}},
      {"group beyond 32 bits", {{"arg0", text}, {"arg1", pattern}, {"group", s("1e12")}}, "default",
       {"Invalid group number: 1e12"}},
      {"group beyond 32 bits, integer", {{"arg0", text}, {"arg1", pattern}, {"group", integerValue(4294967297)}},
       "default", {"Invalid group number: 4294967297"}},
      {"no match", {{"arg0", s("xyz")}, {"arg1", pattern}}, "default"},
      {"bad pattern", {{"arg0", text}, {"arg1", s("(")}}, "default", {"Invalid regex pattern: ("}},
      {"no pattern", {{"arg0", text}}, "default"},
      {"failed text", {{"arg0", TAGTypes::defaultValue()}, {"arg1", pattern}}, "default"},
  });
}

// 40 a's followed by b can never satisfy "$", and "(a+)+" can split the a's in many ways, so the
// search gives up.
TEST(TAGRegexGroupTest, APatternThatBacktracksWithoutEndGivesUpAsTheDefaultValue) {
  // Collects the warnings logged during the evaluation, so the give-up message can be checked.
  fvtest::TagErrorLog log;
  const auto result =
      TAGRegexGroup().evaluate({{"arg0", stringValue(std::string(40, 'a') + "b")}, {"arg1", stringValue("(a+)+$")}});
  EXPECT_EQ(result, TAGTypes::defaultValue());
  EXPECT_EQ(log.warnings(), Lines{"Gave up matching the pattern (a+)+$"});
}

}  // namespace
}  // namespace fv
