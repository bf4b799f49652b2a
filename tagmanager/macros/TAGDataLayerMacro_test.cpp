// The macros that answer what is there: "_c", "_v", "_e" and "_t".
#include "tagmanager/macros/TAGDataLayerMacro.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Clock.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/macros/TAGConstantMacro.h"
#include "tagmanager/macros/TAGEventMacro.h"
#include "tagmanager/macros/TAGTime.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::jsonMap;
using fvtest::stringValue;
using Parameters = TAGFunctionCallImplementation::Parameters;

// The test compares pointers, not just text, so the constant must hand back the very shared value
// it was given.
TEST(TAGConstantMacroTest, AnswersItsValueAsGiven) {
  TAGConstantMacro constant;
  const auto value = fvtest::listValue({stringValue("a")});
  EXPECT_EQ(constant.evaluate({{"value", value}}), value);
  EXPECT_EQ(constant.evaluate({}), TAGTypes::defaultValue());
}

TEST(TAGDataLayerMacroTest, ReadsTheDataLayerByDottedName) {
  const auto dataLayer = TAGDataLayer::create();
  // One push sets nested maps so dotted names reach two and three levels down, and "gone" holds an
  // explicit null.
  dataLayer->push(jsonMap(R"({"a": {"b": 5, "c": "x", "d": {"e": true}}, "gone": null})"));
  TAGDataLayerMacro macro(dataLayer);
  const auto fallback = stringValue("fallback");
  struct Case {
    const char* name;
    bool withFallback;
    const char* want;
  } cases[] = {
      {"a.b", false, "5"},
      {"a.c", true, R"("x")"},
      {"a.d.e", false, "true"},
      {"a.d", false, "{e=true}"},
      {"missing", false, "default"},
      {"missing", true, R"("fallback")"},
      {"a.b.deeper", true, R"("fallback")"},
      // The data layer's null beats a fallback.
      {"gone", true, "default"},
  };
  // Each case builds fresh parameters, and the case name is streamed into failure messages to show
  // which row failed.
  for (const auto& c : cases) {
    Parameters parameters = {{"name", stringValue(c.name)}};
    if (c.withFallback) parameters.emplace("default_value", fallback);
    EXPECT_EQ(fvtest::describe(macro.evaluate(parameters)), c.want) << c.name;
  }
  // Beyond its described text, the fallback must come back as the same shared object.
  EXPECT_EQ(macro.evaluate({{"name", stringValue("missing")}, {"default_value", fallback}}), fallback);
}

TEST(TAGEventMacroTest, AnswersTheCurrentEventThroughItsFunction) {
  std::optional<std::string> current;
  // The lambda captures current by reference, so setting it after construction changes what the
  // macro answers; a null function gives the default value.
  TAGEventMacro macro([&current] { return current; });
  EXPECT_EQ(macro.evaluate({}), TAGTypes::defaultValue());
  current = "click";
  EXPECT_EQ(fvtest::describe(macro.evaluate({})), R"("click")");
  EXPECT_EQ(TAGEventMacro(nullptr).evaluate({}), TAGTypes::defaultValue());
}

TEST(TAGTimeTest, AnswersThePlatformClockInWholeMilliseconds) {
  // 1400000000.1239 s gives 1400000000123 ms, and 2.5 s later 1400000002623.9 gives ...623, so
  // fractions of a millisecond are cut, not rounded.
  const auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'400'000'000.1239));
  platform::ScopedClock scoped(clock);
  TAGTime time;
  EXPECT_EQ(fvtest::describe(time.evaluate({})), "1400000000123");
  // Advancing the manual clock moves TAGTime's answer, so the macro reads this clock rather than
  // one taken at construction.
  clock->advance(platform::Duration(2.5));
  EXPECT_EQ(fvtest::describe(time.evaluate({})), "1400000002623");
}

}  // namespace
}  // namespace fv
