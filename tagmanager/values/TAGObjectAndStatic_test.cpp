/*
 * Checks that each pair returns the object and static flag it was made with, including the
 * no-boolean and null-value cases.
 */
#include "tagmanager/values/TAGObjectAndStatic.h"

#include <gtest/gtest.h>

#include <set>

#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

TEST(TAGObjectAndStatic, PairsCarryTheirObjectAndFlag) {
  auto passed = TAGBooleanAndStatic::booleanWithBool(true, true);
  ASSERT_TRUE(passed->boolean());
  EXPECT_TRUE(passed->boolean()->boolValue());
  EXPECT_TRUE(passed->isStatic());
  EXPECT_EQ(passed->object(), TAGObject(true));

  auto failed = TAGBooleanAndStatic::booleanWithBoolean(std::nullopt, false);
  EXPECT_FALSE(failed->boolean());
  EXPECT_FALSE(failed->object().hasValue());
  EXPECT_FALSE(failed->isStatic());

  auto value = fvtest::stringValue("v");
  auto pair = TAGPValueAndStatic::valueWithValue(value, true);
  EXPECT_EQ(pair->value(), value);
  // is() holds because both objects wrap the same TAGPValue pointer.
  EXPECT_TRUE(pair->object().is(TAGObject(value)));
  EXPECT_EQ(TAGPValueAndStatic::valueWithValue(nullptr, false)->value(), nullptr);

  auto set = TAGSetAndStatic<std::set<int>>::setWithSet({1, 2}, false);
  EXPECT_EQ(set->set(), (std::set<int>{1, 2}));
  EXPECT_FALSE(set->isStatic());
}

}  // namespace
}  // namespace fv
