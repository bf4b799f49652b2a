#include "platform/core/JsonReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Decimal.h"
#include "platform/core/Json.h"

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


// What `reader` reads from `text`, or nothing on a failure.
std::optional<Value> valueRead(JsonReader& reader, std::string_view text) {
  Value out;
  if (!reader.read(text, 256, out)) return std::nullopt;
  return out;
}

// Standard JSON, with every number that is not a 64-bit integer a double.
class PlainReader : public JsonReader {
 public:
  PlainReader() : JsonReader(Commas::Required, Space::Json) {}
  std::optional<Value> valueOf(std::string_view text) { return valueRead(*this, text); }

 protected:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    out = std::stod(std::string(number.text));
    return true;
  }
  void fault(JsonFault, const char*, std::string_view) override {}
};

// Numbers as exact decimals: the reader makes those it can keep as they
// stand, the subclass the rest, as the http library's reader does.
class DecimalReader : public JsonReader {
 public:
  DecimalReader() : JsonReader(Commas::Required, Space::Json, Numbers::Decimal) {}
  std::optional<Value> valueOf(std::string_view text) { return valueRead(*this, text); }

 protected:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    ++made;
    if (number.digitsFit) return Decimal::assignFromParts(number.digits, number.scale, number.negative, out);
    const auto decimal = Decimal::fromString(number.text);
    if (decimal) out = Value(*decimal);
    return decimal.has_value();
  }
  void fault(JsonFault, const char*, std::string_view) override {}

 public:
  int made = 0;
};

// Whichever side makes it, a number read as a decimal is the Decimal its
// text stands for; one beyond the Decimal's range is a failed read.
TEST(JsonReader, DecimalsAreTheNumbersTheirTextsStandFor) {
  const struct {
    const char* text;
    bool bySubclass;  // normalised, or out of the reader's own reach
  } cases[] = {
      {"1.5", false},
      {"-123.456789012345", false},
      {"0.001", false},
      {"1e5", false},
      {"-7.25e-3", false},
      {"1.50", true},
      {"-0.0", true},
      {"120e2", true},
      {"1.5e-128", true},
      {"12345678901234567890.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DecimalReader reader;
    const auto read = reader.valueOf(c.text);
    ASSERT_TRUE(read);
    const auto expected = Decimal::fromString(c.text);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*read, Value(*expected));
    EXPECT_EQ(reader.made, c.bySubclass ? 1 : 0);
  }
  DecimalReader reader;
  EXPECT_FALSE(reader.valueOf("1e200"));
  EXPECT_FALSE(reader.valueOf("[1.5e-200]"));
}

std::string nestedArrays(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']'); }

// Records of 40 members, as large objects come: their keys are checked for
// repeats through a table.
std::string wideRecords(int records) {
  std::string text = "[";
  for (int r = 0; r < records; ++r) {
    text += r ? ",{" : "{";
    for (int m = 0; m < 40; ++m) text += (m ? ",\"m" : "\"m") + std::to_string(m) + "\":" + std::to_string(r * 100 + m);
    text += "}";
  }
  return text + "]";
}

// A container in a run of one size is read into a room of that size and
// takes it whole when it fills it; others are moved out to their size.
// Whatever the run of sizes, each comes out whole and in order; trees kept
// from earlier reads of the same reader (a failed one among them) share
// nothing with later ones; and elements read before a level deeper than any
// so far stay in place.
TEST(JsonReader, ContainersComeOutWholeWhateverTheRunOfSizes) {
  const struct {
    std::string text;
    std::string expected;  // as written again; empty when the text is
  } cases[] = {
      {"[[1,2],[3,4],[5,6],[7],[8,9,10],[],[11,12],[13,14]]", ""},
      {R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5},{"a":6,"b":7,"c":8},{"a":9,"b":10},{}])", ""},
      {R"([{"p":[[1,2],[3,4]],"q":{"r":[5]}},{"p":[[6,7],[8,9],[10,11]],"q":{"r":[12,13]}},{"p":[],"q":{}}])", ""},
      {R"([{"a":1,"a":2},{"a":3,"b":4},{"b":5,"b":6}])", R"([{"a":2},{"a":3,"b":4},{"b":6}])"},
      // A run of one size, then a larger one, a smaller one, and one
      // with a repeated key.
      {"[[1,2],[3,4],[5,6],[7,8,9],[10,11],[12,13],[14],[15,16]]", ""},
      {R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6},{"a":7,"b":8,"c":9},{"a":1,"b":2},{"a":3,"b":4},{"a":5,"a":6}])",
       R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6},{"a":7,"b":8,"c":9},{"a":1,"b":2},{"a":3,"b":4},{"a":6}])"},
      {R"(["one","two",["three","four"],["five","six"]])", ""},
      {"[1,2,3," + nestedArrays(100) + ",4]", ""},
      {wideRecords(3), ""},
  };
  PlainReader reader;
  std::vector<Value> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto value = reader.valueOf(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(jsonEncode(*value).value_or(""), c.expected.empty() ? c.text : c.expected);
    kept.push_back(*value);
    // A read that fails halfway leaves half-made containers behind.
    EXPECT_FALSE(reader.valueOf(c.text.substr(0, c.text.size() / 2)));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(cases[i].text.substr(0, 80));
    EXPECT_EQ(jsonEncode(kept[i]).value_or(""), cases[i].expected.empty() ? cases[i].text : cases[i].expected);
  }
}

}  // namespace
}  // namespace platform
