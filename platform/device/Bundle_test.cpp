#include "platform/device/Bundle.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(BundleTest, LocalizedStringFallsBackToTheDefaultThenTheKey) {
  Bundle bundle;
  bundle.setLocalizedStrings(Dictionary{{"pref_timeout_5min", "5 minutes"}, {"not_text", 5}});
  struct Case {
    const char* key;
    const char* defaultValue;
    const char* expected;
  } cases[] = {
      {"pref_timeout_5min", "", "5 minutes"},
      {"pref_timeout_5min", "fallback", "5 minutes"},
      {"missing", "fallback", "fallback"},
      {"missing", "", "missing"},
      {"not_text", "", "not_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(bundle.localizedString(c.key, c.defaultValue), c.expected);
  }
}

}  // namespace
}  // namespace platform
