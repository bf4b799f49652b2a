#include "platform/core/Decimal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(DecimalTest, ReadsAndWritesPlainNotation) {
  const struct {
    const char* text;
    std::optional<std::string> expected;  // none: not representable or malformed
  } cases[] = {
      {"0", "0"},
      {"-0.000", "0"},
      {"1.50", "1.5"},
      {"-12.5", "-12.5"},
      {"1e2", "100"},
      {"25E-1", "2.5"},
      {"0.015", "0.015"},
      {"1.5e-5", "0.000015"},
      {"007", "7"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      // Mantissas on either side of 64 bits.
      {"-18446744073709551615", "-18446744073709551615"},
      {"1844674407370955161.6", "1844674407370955161.6"},
      {"184467440737095516200e-3", "184467440737095516.2"},
      // 38 significant digits are kept; the rest are dropped, not rounded.
      {"1234567890123456789012345678901234567899", "1234567890123456789012345678901234567800"},
      {"0.12345678901234567890123456789012345678999", "0.12345678901234567890123456789012345678"},
      {"1e127", ("1" + std::string(127, '0'))},
      {"1e128", ("1" + std::string(128, '0'))},  // the mantissa takes the excess
      {"1e165", std::nullopt},
      {"0e999", "0"},
      {"1e-128", ("0." + std::string(127, '0') + "1")},
      {"1e-129", std::nullopt},  // all digits lost: refused rather than read as 0
      {"1e99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"1x", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::fromString(c.text);
    if (!c.expected) {
      EXPECT_FALSE(d) << d->stringValue();
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stringValue(), c.expected);
    // Its own text reads back as the same decimal.
    EXPECT_EQ(Decimal::fromString(d->stringValue()), d);
  }
}

TEST(DecimalTest, EqualityAndDoubles) {
  EXPECT_EQ(Decimal::fromString("1.0"), Decimal::fromString("1"));
  EXPECT_NE(Decimal::fromString("-1"), Decimal::fromString("1"));
  EXPECT_DOUBLE_EQ(Decimal::fromString("-2.5e3")->doubleValue(), -2500.0);
  EXPECT_EQ(Decimal::fromString("0.1")->doubleValue(), 0.1);
  Value a(std::make_shared<Decimal>(*Decimal::fromString("2.50")));
  Value b(std::make_shared<Decimal>(*Decimal::fromString("25e-1")));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.description(), "2.5");
}

// A Value made from a Decimal keeps it inline yet answers as before, when a
// Decimal travelled as a shared Object: the same kind, text, equality and
// conversions, whatever the mantissa's width.
TEST(DecimalTest, KeptInlineInAValueAnswersAsAnObjectHoldingIt) {
  for (const char* text : {"0", "-12.5", "0.000015", "1844674407370955161.6", "-123456789012345678901234567890e-100",
                           "99999999999999999999999999999999999999e127"}) {
    const Decimal decimal = *Decimal::fromString(text);
    const Value inlined(decimal);
    const Value shared(std::make_shared<Decimal>(decimal));
    EXPECT_EQ(inlined.type(), Value::Type::Object) << text;
    EXPECT_TRUE(inlined.isObject()) << text;
    EXPECT_FALSE(inlined.isNumber()) << text;
    EXPECT_EQ(inlined.asDouble(), 0) << text;
    EXPECT_EQ(Decimal::from(inlined), decimal) << text;
    ASSERT_NE(inlined.asObject<Decimal>(), nullptr) << text;
    EXPECT_EQ(*inlined.asObject<Decimal>(), decimal) << text;
    EXPECT_EQ(inlined.objectPointer(), nullptr) << text;  // no object to keep a pointer to
    EXPECT_EQ(shared.objectPointer(), shared.asObject().get()) << text;
    EXPECT_EQ(inlined, shared) << text;
    EXPECT_EQ(shared, inlined) << text;
    EXPECT_EQ(inlined.description(), decimal.stringValue()) << text;
    EXPECT_EQ(Value::array({inlined}), Value::array({shared})) << text;
    EXPECT_NE(inlined, Value(*Decimal::fromString("7"))) << text;
  }
  EXPECT_FALSE(Decimal::from(Value(1.5)));
  EXPECT_FALSE(Decimal::from(Value(std::make_shared<Object>())));
}

// The reader's path to a Value gives what fromParts gives, at the edges of
// the exponent's range too, and leaves the Value alone where it fails.
TEST(DecimalTest, AssignFromPartsMatchesFromParts) {
  const struct {
    std::uint64_t digits;
    std::int64_t exponent;
    bool negative;
  } cases[] = {
      {0, 0, false},   {0, -5, true},      {15, -1, true},     {1500, -3, false},  {18446744073709551615u, 0, false},
      {1, -128, false}, {10, -129, false}, {123, -130, false}, {1, -131, false},   {5, 127, true},
      {5, 128, false},  {1, 200, false},   {7, -400, false},   {100, 125, false},  {999999999999999, -15, false},
  };
  for (const auto& c : cases) {
    const auto expected = Decimal::fromParts(c.digits, c.exponent, c.negative);
    Value out("before");
    EXPECT_EQ(Decimal::assignFromParts(c.digits, c.exponent, c.negative, out), expected.has_value())
        << c.digits << "e" << c.exponent;
    if (expected) {
      EXPECT_EQ(Decimal::from(out), expected) << c.digits << "e" << c.exponent;
    } else {
      EXPECT_EQ(out, Value("before")) << c.digits << "e" << c.exponent;
    }
  }
}

}  // namespace
}  // namespace platform
