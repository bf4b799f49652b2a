/*
 * Drives "_r" with scripted draws. Each case installs an answer, evaluates, and checks both the
 * result and the bounds the macro asked the source for. Further tests check a failing source and
 * the platform's secure source.
 */
#include "tagmanager/macros/TAGRandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/macros/TAGRandomSource.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::ScopedRandomDraws;
using fvtest::stringValue;
using Bounds = std::vector<std::uint32_t>;
using Lines = std::vector<std::string>;
using Parameters = TAGFunctionCallImplementation::Parameters;

constexpr std::uint32_t kFullDraw = 0xFFFFFFFF;

TEST(TAGRandomTest, DrawsFromMinUpToMaxOrFromTheDefaults) {
  const auto s = [](const char* text) { return stringValue(text); };
  const auto i = [](std::int64_t integer) { return integerValue(integer); };
  // For "fractions truncated", 1.5 to 3.5 gives bound 2; the highest draw, 1, makes 2.5, which is
  // truncated to 2.
  struct Case {
    const char* name;
    Parameters parameters;
    // highest() answers bound - 1 and lowest() answers 0, so the defaults give 2147483646 or 0.
    ScopedRandomDraws::Answer draws;
    // In "near the top", min and max are 1024 apart as doubles, so the bound is 1024 and the draw
    // 1023, and min + 1023 saturates at INT64_MAX.
    std::int64_t want;
    // These are the bounds in the order they were asked for; the list is empty when min equals
    // max, since a span of 0 needs no draw. For a span of 2^40, the two highest draws make a
    // fraction the double rounds to 1 - 2^-32, which gives 2^40 - 256.
    Bounds bounds;
  } cases[] = {
      {"defaults, highest", {}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"defaults, lowest", {}, ScopedRandomDraws::lowest(), 0, {2147483647}},
      {"min and max", {{"min", i(3)}, {"max", i(10)}}, ScopedRandomDraws::highest(), 9, {7}},
      {"equal min and max, no draw", {{"min", i(5)}, {"max", i(5)}}, ScopedRandomDraws::highest(), 5, {}},
      {"texts", {{"min", s("-10")}, {"max", s("-4")}}, ScopedRandomDraws::lowest(), -10, {6}},
      {"fractions truncated", {{"min", s("1.5")}, {"max", s("3.5")}}, ScopedRandomDraws::highest(), 2, {2}},
      // Both or neither: anything else keeps the defaults.
      {"min above max", {{"min", i(10)}, {"max", i(1)}}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"min alone", {{"min", i(10)}}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"max no number", {{"min", i(1)}, {"max", s("x")}}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"max failed", {{"min", i(1)}, {"max", TAGTypes::defaultValue()}}, ScopedRandomDraws::highest(), 2147483646,
       {2147483647}},
      // Bounds no int64 can hold, and spans whose rounding would overflow.
      {"max 1e300", {{"min", i(0)}, {"max", s("1e300")}}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"min -1e300", {{"min", s("-1e300")}, {"max", i(0)}}, ScopedRandomDraws::highest(), 2147483646, {2147483647}},
      {"span 2^64", {{"min", i(INT64_MIN)}, {"max", i(INT64_MAX)}}, ScopedRandomDraws::highest(), 2147483646,
       {2147483647}},
      // Spans of 2^32 and more: 64 random bits as a fraction of the span.
      {"wide span, highest", {{"min", i(0)}, {"max", i(std::int64_t{1} << 40)}}, ScopedRandomDraws::highest(),
       1099511627520, {kFullDraw, kFullDraw}},
      {"wide span, lowest", {{"min", i(-5)}, {"max", i(std::int64_t{1} << 40)}}, ScopedRandomDraws::lowest(), -5,
       {kFullDraw, kFullDraw}},
      // The double span (1024) exceeds the real one (807): min + draw saturates.
      {"near the top", {{"min", i(9223372036854775000)}, {"max", i(INT64_MAX)}}, ScopedRandomDraws::highest(),
       INT64_MAX, {1024}},
  };
  TAGRandom random;
  fvtest::TagErrorLog log;
  for (const auto& c : cases) {
    // A fresh scope per case, so bounds() holds only that case's draws.
    ScopedRandomDraws draws(c.draws);
    const auto result = random.evaluate(c.parameters);
    EXPECT_EQ(fvtest::describe(result), std::to_string(c.want)) << c.name;
    EXPECT_EQ(draws.bounds(), c.bounds) << c.name;
  }
  EXPECT_FALSE(random.isCacheable());
}

TEST(TAGRandomTest, AFailedDrawGivesTheDefaultValue) {
  fvtest::TagErrorLog log;
  // With no parameters, the bound 2147483647 needs a draw, so this always-failing source makes
  // evaluate fall back.
  ScopedRandomDraws draws([](std::uint32_t) { return std::nullopt; });
  EXPECT_EQ(TAGRandom().evaluate({}), TAGTypes::defaultValue());
  EXPECT_EQ(log.errors(), Lines{"Random: no random number could be drawn"});
}

// At 0x80000001, the 0x7FFFFFFF lowest draws are rejected, nearly half of all, so the rejection
// loop is exercised; at kFullDraw, only 0 is rejected.
TEST(TAGRandomTest, TheSecureSourceStaysInRange) {
  // No replacement: the platform's random source.
  for (std::uint32_t bound : {2u, 3u, 1000u, 0x80000001u, kFullDraw}) {
    const auto draw = TAGRandomSource::uniform(bound);
    ASSERT_TRUE(draw.has_value());
    EXPECT_LT(*draw, bound);
  }
  EXPECT_EQ(TAGRandomSource::uniform(0), 0u);
  EXPECT_EQ(TAGRandomSource::uniform(1), 0u);
  // Min 7 and max 9 give bound 2, so only 7 or 8 can come back.
  const auto result = TAGRandom().evaluate({{"min", integerValue(7)}, {"max", integerValue(9)}});
  EXPECT_TRUE(result->integer() == 7 || result->integer() == 8) << result->integer();
}

}  // namespace
}  // namespace fv
