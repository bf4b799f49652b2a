/*
 * Checks the string, pattern and number predicates through one fixture that registers each under
 * its own function id and calls it with named parameters, turning the answer into text. The table
 * test runs every case first and only then checks the error and warning logs, so those logs hold
 * the lines of all cases together. The remaining tests cover missing arguments, cacheability and a
 * pattern that backtracks without end.
 */
#include "tagmanager/runtime/TAGPredicate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::integerValue;
using fvtest::stringValue;
using fvtest::ValuePointer;
using Lines = std::vector<std::string>;
using Parameters = TAGFunctionCallImplementation::Parameters;

// Every test gets a fresh fixture, so the predicates and the error log start empty each time.
class TAGPredicateTest : public ::testing::Test {
 protected:
  // Nine predicates are registered, and AMissingArgumentIsFalse loops over all of them, so a
  // predicate added here is covered by that test too.
  TAGPredicateTest() {
    add<TAGContains>();
    add<TAGEndsWith>();
    add<TAGEquals>();
    add<TAGRegex>();
    add<TAGStartsWith>();
    add<TAGGreaterEquals>();
    add<TAGGreaterThan>();
    add<TAGLessEquals>();
    add<TAGLessThan>();
  }

  template <class Predicate>
  void add() {
    // The key is the class's own functionId(), so tests reach a predicate by the id it answers to
    // and not by its class name.
    predicates.emplace(std::string(Predicate::functionId()), std::make_unique<Predicate>());
  }

  // The predicate's answer as "true", "false" or what else it gave.
  std::string evaluate(const std::string& id, const Parameters& parameters) {
    // The caller's parameters are copied so that adding "function" leaves the table row unchanged.
    Parameters call = parameters;
    call.emplace("function", TAGTypes::functionIdToValue(id));
    // std::map::at throws for an id that was never registered, which fails the test loudly.
    const auto result = predicates.at(id)->evaluate(call);
    // A non-Boolean answer comes back described, so a failing case shows what came back and not a
    // plain "false".
    if (result->type() != TAGPValue_TypeBoolean) return "not a Boolean: " + fvtest::describe(result);
    return result->boolean() ? "true" : "false";
  }

  fvtest::TagErrorLog log;
  std::map<std::string, std::unique_ptr<TAGPredicate>> predicates;
};

TEST_F(TAGPredicateTest, ComparesStringsAndNumbers) {
  const auto s = [](const char* text) { return stringValue(text); };
  const auto i = [](std::int64_t integer) { return integerValue(integer); };
  // Each row is one call; "extra" holds any further parameters, and arg0 and arg1 are added to
  // them in the loop.
  struct Case {
    const char* id;
    ValuePointer arg0;
    ValuePointer arg1;
    bool want;
    Parameters extra = {};
  } cases[] = {
      // An empty arg1 is in, at the start and at the end of everything.
      {"_cn", s("abc"), s(""), true},
      {"_cn", s(""), s(""), true},
      {"_cn", s("abc"), s("b"), true},
      {"_cn", s("abc"), s("B"), false},
      {"_sw", s("abc"), s(""), true},
      {"_sw", s(""), s(""), true},
      {"_sw", s("abc"), s("ab"), true},
      {"_sw", s("abc"), s("bc"), false},
      {"_ew", s("abc"), s(""), true},
      {"_ew", s(""), s(""), true},
      {"_ew", s("abc"), s("bc"), true},
      {"_ew", s("abc"), s("ab"), false},
      {"_eq", s(""), s(""), true},
      {"_eq", s("a"), s("A"), false},
      {"_eq", i(5), s("5"), true},  // compared as their texts
      {"_eq", booleanValue(true), s("true"), true},
      // Patterns: unanchored, ICU syntax, case by "ignore_case".
      {"_re", s("abc"), s(""), true},
      {"_re", s("abc"), s("("), false},
      {"_re", s("xab"), s("^ab"), false},
      {"_re", s("abx"), s("^ab"), true},
      {"_re", s("abc"), s("b"), true},
      {"_re", s("abc"), s("ABC"), false},
      {"_re", s("abc"), s("ABC"), true, {{"ignore_case", booleanValue(true)}}},
      {"_re", s("abc"), s("ABC"), true, {{"ignore_case", s("true")}}},
      {"_re", s("abc"), s("ABC"), false, {{"ignore_case", booleanValue(false)}}},
      {"_re", s("a1b22"), s("\\d{2}"), true},
      // Numbers, from texts too.
      {"_gt", s("10"), s("9"), true},  // not as strings
      {"_gt", s("x"), s("1"), false},
      {"_gt", s("1"), s("x"), false},
      {"_le", i(5), i(5), true},
      {"_lt", i(5), i(5), false},
      {"_ge", i(5), i(5), true},
      {"_ge", i(4), i(5), false},
      {"_gt", s("1.5"), i(1), true},
      {"_lt", i(-1), s("-0.5"), true},
      {"_le", s("2.0"), i(2), true},
      // Exact across int64 and double: 2^53 + 1 does not round to 2^53.
      {"_gt", i(9007199254740993), s("9007199254740992.0"), true},
      {"_lt", s("9007199254740992.0"), i(9007199254740993), true},
      {"_ge", i(9007199254740992), s("9007199254740992.0"), true},
      {"_gt", i(9007199254740992), s("9007199254740992.0"), false},
      {"_gt", s("1e19"), i(9223372036854775807), true},
      {"_lt", s("-1e19"), i(-9223372036854775807 - 1), true},
      // A third parameter whose macro failed makes any predicate false.
      {"_eq", s("a"), s("a"), false, {{"other", TAGTypes::defaultValue()}}},
      {"_cn", s("a"), s(""), false, {{"other", TAGTypes::defaultValue()}}},
      {"_le", i(1), i(2), false, {{"other", TAGTypes::defaultValue()}}},
      {"_eq", TAGTypes::defaultValue(), s(""), false},
  };
  // A failing row does not stop the loop, so one run reports every wrong case.
  for (const auto& c : cases) {
    Parameters parameters = c.extra;
    parameters.emplace("arg0", c.arg0);
    parameters.emplace("arg1", c.arg1);
    // The id and both arguments are streamed so that a failure names its row.
    EXPECT_EQ(evaluate(c.id, parameters), c.want ? "true" : "false")
        << c.id << " " << fvtest::describe(c.arg0) << " " << fvtest::describe(c.arg1);
  }
  // Only the conversions complain (about x); a bad pattern is silent.
  EXPECT_EQ(log.errors(), (Lines{"Failed to convert x to a number.", "Failed to convert x to a number."}));
  // No row here makes the matcher give up, so the only warning the predicates log stays absent.
  EXPECT_TRUE(log.warnings().empty());
}

// Each predicate gets arg0 alone, arg1 alone, and both set to "1".
TEST_F(TAGPredicateTest, AMissingArgumentIsFalse) {
  for (const auto& [id, predicate] : predicates) {
    EXPECT_EQ(evaluate(id, {{"arg0", stringValue("1")}}), "false") << id;
    EXPECT_EQ(evaluate(id, {{"arg1", stringValue("1")}}), "false") << id;
    // With both arguments "1", the text, pattern and equality-including predicates answer true,
    // while the strict comparisons "_gt" and "_lt" answer false because 1 is neither greater nor
    // less than 1.
    EXPECT_EQ(evaluate(id, {{"arg0", stringValue("1")}, {"arg1", stringValue("1")}}),
              id == "_gt" || id == "_lt" ? "false" : "true")
        << id;
    // All nine predicates must report themselves cacheable.
    EXPECT_TRUE(predicate->isCacheable()) << id;
  }
}

TEST_F(TAGPredicateTest, APatternThatBacktracksWithoutEndGivesUpAsFalse) {
  // With 40 a's and then "b", "$" can never match, so the nested "+" makes the matcher try ever
  // more ways of splitting the a's until it gives up; the answer is false plus one warning.
  const std::string text = std::string(40, 'a') + "b";
  EXPECT_EQ(evaluate("_re", {{"arg0", stringValue(text)}, {"arg1", stringValue("(a+)+$")}}), "false");
  // The warning names the pattern, not the text.
  EXPECT_EQ(log.warnings(), Lines{"Gave up matching the pattern (a+)+$"});
  // Without the "b" the same pattern matches at once.
  EXPECT_EQ(evaluate("_re", {{"arg0", stringValue(std::string(40, 'a'))}, {"arg1", stringValue("(a+)+$")}}), "true");
}

}  // namespace
}  // namespace fv
