/*
 * Tests the custom call through a recording evaluator that keeps every name and dictionary it
 * receives and answers from a replaceable function. The cases cover how the name and parameters
 * reach the evaluator and what a non-map additional_params does. They also cover how answers
 * become container values and how thrown objects of any type turn into a warning and the default
 * value. fvtest::expectCalls drives evaluate() and checks each result and its warnings.
 */
#include "tagmanager/runtime/TAGCustomFunctionCall.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::stringValue;
using platform::Value;

// Keeps every call and answers with `answer`.
class RecordingEvaluator final : public TAGCustomEvaluator {
 public:
  struct Call {
    std::string name;
    Value parameters;
  };
  explicit RecordingEvaluator(std::function<TAGObject()> answer) : answer_(std::move(answer)) {}

  TAGObject evaluate(const std::string& name, const platform::Dictionary& parameters) override {
    // The dictionary is stored as a Value so the test can compare it with Value::dictionary() or
    // with parsed JSON.
    calls.push_back({name, Value(parameters)});
    return answer_();
  }

  std::vector<Call> calls;

 private:
  std::function<TAGObject()> answer_;
};

// Made at first use: container values need the descriptors, which are
// registered during static initialisation.
fvtest::ValuePointer kName() { return stringValue("myMacro"); }

TEST(TAGCustomFunctionCallTest, TheEvaluatorGetsTheNameAndTheAdditionalParametersUnderTextKeys) {
  auto evaluator = std::make_shared<RecordingEvaluator>([] { return TAGObject("answer"); });
  TAGCustomFunctionCall call(evaluator);
  // Only the function key and the name are required. A set that carries additional_params but not
  // the name therefore fails.
  EXPECT_TRUE(call.hasRequiredKeys({"function", "function_call_macro_name"}));
  EXPECT_FALSE(call.hasRequiredKeys({"function", "additional_params"}));

  fvtest::expectCalls(
      call, {
                {"no additional_params", {{"function_call_macro_name", kName()}}, R"("answer")"},
                {"a map",
                 {{"function_call_macro_name", kName()},
                  {"additional_params",
                   fvtest::mapValue({stringValue("k"), fvtest::integerValue(5), fvtest::booleanValue(true)},
                                    {fvtest::listValue({fvtest::integerValue(1)}), stringValue("five"),
                                     stringValue("yes")})}},
                 R"("answer")"},
            });
  ASSERT_EQ(evaluator->calls.size(), 2u);
  EXPECT_EQ(evaluator->calls[0].name, "myMacro");
  EXPECT_EQ(evaluator->calls[0].parameters, Value::dictionary());
  // The integer key 5 and the boolean key true arrive as the text "5" and "true". The list value
  // stays a list.
  EXPECT_EQ(evaluator->calls[1].parameters, fvtest::json(R"({"k": [1], "5": "five", "true": "yes"})"));
}

TEST(TAGCustomFunctionCallTest, AdditionalParametersThatAreNoMapGiveTheDefaultWithoutACall) {
  auto evaluator = std::make_shared<RecordingEvaluator>([] { return TAGObject("answer"); });
  TAGCustomFunctionCall call(evaluator);
  const std::vector<std::string> warning = {"FunctionCallMacro: expected additional_params to be a map."};
  fvtest::expectCalls(
      call, {
                {"a list",
                 {{"function_call_macro_name", kName()},
                  {"additional_params", fvtest::listValue({stringValue("a")})}},
                 "default", {}, warning},
                {"a string", {{"function_call_macro_name", kName()}, {"additional_params", stringValue("a=1")}},
                 "default", {}, warning},
            });
  // The list case and the string case each return before the evaluator is reached, so it recorded
  // nothing.
  EXPECT_TRUE(evaluator->calls.empty());
}

TEST(TAGCustomFunctionCallTest, TheAnswerBecomesAContainerValue) {
  TAGObject answer;
  // The lambda captures answer by reference, so each loop pass changes what the next evaluate()
  // returns without building a new call.
  TAGCustomFunctionCall call(std::make_shared<RecordingEvaluator>([&answer] { return answer; }));
  const TAGFunctionCallImplementation::Parameters parameters = {{"function_call_macro_name", kName()}};
  struct Case {
    TAGObject answer;
    const char* want;
  } cases[] = {
      {TAGObject(7), "7"},
      {TAGObject(true), "true"},
      {TAGObject(fvtest::json(R"(["a", {"b": 1}])")), "[a, {b=1}]"},
      {TAGObject(), "default"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(fvtest::describe(call.evaluate(parameters)), c.want) << c.want;
  }
  // Pointer equality: without an evaluator the result is the default object itself.
  EXPECT_EQ(TAGCustomFunctionCall(nullptr).evaluate(parameters), TAGTypes::defaultValue());
}

TEST(TAGCustomFunctionCallTest, AnEvaluatorThatThrowsAnythingGivesTheWarningAndTheDefault) {
  struct Case {
    std::function<TAGObject()> thrower;
    const char* warning;
  } cases[] = {
      {[]() -> TAGObject { throw platform::Exception("NSGenericException", "boom"); },
       "Custom macro/tag myMacro threw exception boom"},
      {[]() -> TAGObject { throw std::runtime_error("broken"); }, "Custom macro/tag myMacro threw exception broken"},
      {[]() -> TAGObject { throw 7; },
       "Custom macro/tag myMacro threw exception an object that is not an exception"},
  };
  for (const auto& c : cases) {
    // A fresh call and evaluator for each thrower keeps every case separate. The expected warning
    // also serves as the case's label.
    TAGCustomFunctionCall call(std::make_shared<RecordingEvaluator>(c.thrower));
    fvtest::expectCalls(call, {{c.warning, {{"function_call_macro_name", kName()}}, "default", {}, {c.warning}}});
  }
}

}  // namespace
}  // namespace fv
