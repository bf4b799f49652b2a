#include "platform/core/JsonReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// Keeps the last number the reader handed over, as a front end that makes
// exact decimals from the digits and scale would get it.
class NumberRecorder : public JsonReader {
 public:
  NumberRecorder() : JsonReader(Commas::Required, Space::Json) {}
  std::optional<JsonNumber> numberOf(std::string_view text) {
    number_.reset();
    Value out;
    if (!read(text, 8, out)) return std::nullopt;
    return number_;
  }

 protected:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    number_ = number;
    out = Value(0);
    return true;
  }
  void fault(JsonFault, const char*, std::string_view) override {}

 private:
  std::optional<JsonNumber> number_;
};

// The digits of an integer part are taken eight at a time and then four,
// and so are those of a fraction after a non-zero integer part: each
// fraction digit scales the number down however it was taken.
TEST(JsonReader, NumbersHandOverTheirSignificantDigitsAndScale) {
  const struct {
    const char* text;
    std::uint64_t digits;
    std::int64_t scale;
  } cases[] = {
      {"2.5", 25, -1},
      {"1e5", 1, 5},
      {"0.12345678", 12345678, -8},
      {"1.2345678901", 12345678901, -10},
      {"1.00000000001", 100000000001, -11},
      {"12.34567890123456", 1234567890123456, -14},
      {"123456.78901234", 12345678901234, -8},
      {"98765432.123456789e-3", 98765432123456789, -12},
      {"-0.000000001234567891", 1234567891, -18},
      {"12345678.12345678E+2", 1234567812345678, -6},
      {"1.2345", 12345, -4},
      {"1234.5678", 12345678, -4},
      {"-117.123456789012", 117123456789012, -12},
      {"12345678901234.5", 123456789012345, -1},
      {"1234567890123456.789", 1234567890123456789, -3},
      {"12.3456789012e7", 123456789012, -3},
  };
  NumberRecorder reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto number = reader.numberOf(c.text);
    ASSERT_TRUE(number);
    EXPECT_TRUE(number->digitsFit);
    EXPECT_FALSE(number->integral);
    EXPECT_EQ(number->negative, c.text[0] == '-');
    EXPECT_EQ(number->digits, c.digits);
    EXPECT_EQ(number->scale, c.scale);
  }
  const auto long_ = reader.numberOf("7.000000000000000000001");
  ASSERT_TRUE(long_);
  EXPECT_FALSE(long_->digitsFit);
}

}  // namespace
}  // namespace platform
