/*
 * Checks text parsing without trimming, equality and hashing by value between shared and new
 * booleans, and archiving under "value" with its fallbacks.
 */
#include "tagmanager/values/TAGBoolean.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(TAGBoolean, ReadsTrueAndFalseIgnoringCaseButNothingElse) {
  struct Row {
    const char* text;
    std::optional<bool> expected;
  };
  const Row rows[] = {
      {"true", true}, {"TRUE", true}, {"fAlSe", false}, {"false", false},
      {" true", std::nullopt}, {"true ", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto boolean = TAGBoolean::booleanWithString(row.text);
    ASSERT_EQ(boolean.has_value(), row.expected.has_value()) << row.text;
    // Only a parsed boolean has a value to compare; the assertion above already matched the rows
    // that parse to nothing.
    if (boolean) {
      EXPECT_EQ(boolean->boolValue(), *row.expected) << row.text;
    }
  }
}

TEST(TAGBoolean, SharedAndNewBooleansCompareAndHashByValue) {
  const TAGBoolean made = TAGBoolean::booleanWithBool(true);
  // booleanWithBool returns a new object, so its address differs from the shared one while it
  // still compares and hashes equal.
  EXPECT_NE(&made, &TAGBoolean::yes());
  EXPECT_EQ(made, TAGBoolean::yes());
  EXPECT_EQ(made.hash(), TAGBoolean::yes().hash());
  EXPECT_EQ(TAGBoolean::yes().hash(), 123u);
  EXPECT_EQ(TAGBoolean::no().hash(), 838u);
  EXPECT_EQ(TAGBoolean(false), TAGBoolean::no());
  EXPECT_FALSE(TAGBoolean::yes() == TAGBoolean::no());
  EXPECT_EQ(TAGBoolean::yes().description(), "true");
  EXPECT_EQ(TAGBoolean::no().description(), "false");

  // Copy-initialisation copies the shared boolean, so changing the copy leaves yes() as it was.
  TAGBoolean copy = TAGBoolean::yes();
  copy.setBoolValue(false);
  EXPECT_TRUE(TAGBoolean::yes().boolValue());  // the shared one is untouched
}

TEST(TAGBoolean, ArchivesUnderTheKeyValue) {
  platform::Dictionary archive;
  TAGBoolean::yes().encodeWithCoder(archive);
  EXPECT_EQ(archive, platform::Dictionary({{"value", true}}));
  EXPECT_TRUE(TAGBoolean::decodeWithCoder(archive).boolValue());
  EXPECT_FALSE(TAGBoolean::decodeWithCoder({}).boolValue());
  // The text "true" is not a bool value, so decoding falls back to false.
  EXPECT_FALSE(TAGBoolean::decodeWithCoder({{"value", "true"}}).boolValue());
}

}  // namespace
}  // namespace fv
