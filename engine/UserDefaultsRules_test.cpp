// The preferences rely on how the platform's store reads and writes doubles
// and plain values: a double is read from a stored number or text and is 0
// for anything else, and is stored as a number. These tests pin that.
#include <gtest/gtest.h>

#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

using platform::Value;

TEST(UserDefaultsRules, DoubleReadsNumbersAndTextAndZeroOtherwise) {
  platform::ScopedTemporarySandbox sandbox;
  auto& defaults = platform::UserDefaults::standard();
  struct Case {
    const char* key;
    Value stored;
    double want;
  } cases[] = {
      {"text", "2.5", 2.5},
      {"int", 7, 7.0},
      {"bool", true, 1.0},
      {"date", platform::Date::fromSeconds(1000), 0},
      {"array", Value::array({1}), 0},
      {"absent", Value(), 0},
  };
  for (const auto& c : cases) {
    defaults.setObject(c.key, c.stored);
    EXPECT_EQ(defaults.doubleForKey(c.key), c.want) << c.key;
  }
  defaults.setDouble("d", 0.25);
  EXPECT_TRUE(defaults.objectForKey("d").isDouble());
  defaults.setObject("v", "plain");
  EXPECT_EQ(defaults.objectForKey("v"), Value("plain"));
}

}  // namespace
}  // namespace fv
