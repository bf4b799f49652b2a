#include "http/TXJsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "http/Decimal.h"
#include "http/TXJsonParser.h"

namespace fv {
namespace {

using platform::Value;

Value decimal(std::string_view text) { return Value(std::make_shared<Decimal>(*Decimal::fromString(text))); }

Value nestedArrays(int levels) {
  Value v = Value::array();
  for (int i = 1; i < levels; ++i) v = Value::array({v});
  return v;
}

std::vector<std::pair<long, std::string>> steps(const TXJsonBase& base) {
  std::vector<std::pair<long, std::string>> out;
  for (const auto& e : base.errorTrace()) out.emplace_back(e.code(), e.localizedDescription());
  return out;
}

class Proxy : public platform::Object, public TXJsonProxy {
 public:
  explicit Proxy(Value v) : v_(std::move(v)) {}
  Value proxyForJson() const override { return v_; }
  Value v_;
};

TEST(TXJsonWriterTest, WritesCompactText) {
  const struct {
    const char* name;
    Value value;
    std::string expected;
  } cases[] = {
      {"empty array", Value::array(), "[]"},
      {"empty object", Value::dictionary(), "{}"},
      {"nested in order", Value::dictionary({{"b", Value::array({1, Value::dictionary()})}, {"a", Value()}}),
       R"({"b":[1,{}],"a":null})"},
      {"bools and integers", Value::array({true, false, 0, -7, INT64_MAX, INT64_MIN}),
       "[true,false,0,-7,9223372036854775807,-9223372036854775808]"},
      {"shortest doubles", Value::array({0.1, 1.5, 1e300, 5e-324, -0.0, 3.0, 1.0 / 3}),
       "[0.1,1.5,1e+300,5e-324,-0,3,0.3333333333333333]"},
      {"decimals in plain notation", Value::array({decimal("1e3"), decimal("-0.015")}), "[1000,-0.015]"},
      {"tab and quote", Value::array({"a\t\"b"}), R"(["a\t\"b"])"},
      {"all short escapes", Value::array({"\b\f\n\r\\"}), R"(["\b\f\n\r\\"])"},
      {"other control characters", Value::array({std::string("\x01\x1f\0", 3)}), R"(["\u0001\u001f\u0000"])"},
      {"slash and non-ASCII unchanged", Value::array({"a/b \u00e9 \U0001F600"}), "[\"a/b \u00e9 \U0001F600\"]"},
      {"escaped key", Value::dictionary({{"k\"", 1}}), R"({"k\"":1})"},
      {"proxy stands in", Value::array({Value(std::make_shared<Proxy>(Value("p")))}), R"(["p"])"},
      {"top-level proxy", Value(std::make_shared<Proxy>(Value::array({1}))), "[1]"},
  };
  TXJsonWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer.stringWithObject(c.value), c.expected);
    EXPECT_TRUE(writer.errorTrace().empty());
  }
  EXPECT_EQ(JSONRepresentation(Value::array({"x"})), R"(["x"])");
}

TEST(TXJsonWriterTest, HumanReadableAndSortedLayout) {
  TXJsonWriter writer;
  writer.setHumanReadable(true);
  EXPECT_EQ(writer.stringWithObject(Value::dictionary({{"a", 1}})), "{\n  \"a\" : 1\n}");
  EXPECT_EQ(writer.stringWithObject(Value::array()), "[]");
  EXPECT_EQ(writer.stringWithObject(Value::dictionary()), "{}");
  EXPECT_EQ(writer.stringWithObject(Value::dictionary({{"b", Value::array({1, Value::array()})}, {"a", true}})),
            "{\n  \"b\" : [\n    1,\n    []\n  ],\n  \"a\" : true\n}");
  writer.setSortKeys(true);
  EXPECT_EQ(writer.stringWithObject(Value::dictionary({{"b", 1}, {"B", 2}, {"a", Value::dictionary({{"y", 1}, {"x", 2}})}})),
            "{\n  \"B\" : 2,\n  \"a\" : {\n    \"x\" : 2,\n    \"y\" : 1\n  },\n  \"b\" : 1\n}");
  writer.setHumanReadable(false);
  EXPECT_EQ(writer.stringWithObject(Value::dictionary({{"b", 1}, {"a", 2}})), R"({"a":2,"b":1})");
}

TEST(TXJsonWriterTest, RefusesWhatJsonCannotCarry) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<long, std::string> notValid{4, "Not valid type for JSON"};
  const struct {
    const char* name;
    Value value;
    std::vector<std::pair<long, std::string>> trace;
  } cases[] = {
      {"top-level string", Value("s"), {notValid}},
      {"top-level number", Value(1), {notValid}},
      {"top-level null", Value(), {notValid}},
      {"NaN", Value::array({nan}), {{1, "NaN is not a valid number in JSON"}, notValid}},
      {"infinity", Value::array({inf}), {{1, "Infinity is not a valid number in JSON"}, notValid}},
      {"minus infinity", Value::array({-inf}), {{1, "Infinity is not a valid number in JSON"}, notValid}},
      {"data", Value::array({platform::Bytes{1}}), {{1, "JSON serialisation not supported for data"}, notValid}},
      {"object", Value::array({Value(std::make_shared<platform::Object>())}),
       {{1, "JSON serialisation not supported for platform::Object"}, notValid}},
      {"bad member value", Value::dictionary({{"k", Value::array({nan})}}),
       {{1, "NaN is not a valid number in JSON"}, {1, "Unsupported value for key k in object"}, notValid}},
      {"proxy to NaN", Value::array({Value(std::make_shared<Proxy>(Value(nan)))}),
       {{1, "NaN is not a valid number in JSON"}, notValid}},
      {"too deep", nestedArrays(513), {{7, "Nested too deep"}, notValid}},
  };
  TXJsonWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    EXPECT_FALSE(writer.stringWithObject(c.value, &error));
    EXPECT_EQ(steps(writer), c.trace);
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(error.domain(), "org.quennel.JSON.ErrorDomain");
  }
  EXPECT_TRUE(writer.stringWithObject(nestedArrays(512)));
}

TEST(TXJsonWriterTest, ProxyLoopsEnd) {
  auto loop = std::make_shared<Proxy>(Value());
  loop->v_ = Value(std::shared_ptr<platform::Object>(loop.get(), [](platform::Object*) {}));
  TXJsonWriter writer;
  EXPECT_FALSE(writer.stringWithObject(Value::array({Value(loop)})));
  EXPECT_FALSE(writer.stringWithObject(Value(loop)));
  EXPECT_EQ(writer.errorTrace().back().code(), 4);
}

TEST(TXJsonWriterTest, NestedValuesRoundTrip) {
  const Value value = Value::dictionary({
      {"key", "ABC-123"},
      {"files", Value::array({Value::dictionary({{"name", "a \"b\"\n\u00e9\U0001F600"}, {"size", INT64_MAX}}),
                              Value::dictionary({{"name", std::string("nul\0", 4)}, {"size", INT64_MIN + 1}})})},
      {"ratio", decimal("-1234.5678e-10")},
      {"huge", decimal("123456789012345678901234567890e50")},
      {"flags", Value::array({true, false, Value(), Value::array(), Value::dictionary()})},
  });
  TXJsonWriter writer;
  TXJsonParser parser;
  for (bool human : {false, true}) {
    for (bool sorted : {false, true}) {
      writer.setHumanReadable(human);
      writer.setSortKeys(sorted);
      auto text = writer.stringWithObject(value);
      ASSERT_TRUE(text);
      EXPECT_EQ(parser.objectWithString(*text), value) << *text;
      // Text written from what was read is the same text again.
      EXPECT_EQ(writer.stringWithObject(*parser.objectWithString(*text)), text);
    }
  }
  // Doubles come back as decimals holding the same double.
  auto read = parser.objectWithString(*writer.stringWithObject(Value::array({0.1, 1.25e-7, 123.456e78})));
  ASSERT_TRUE(read);
  EXPECT_EQ(Decimal::from((*read)[0])->doubleValue(), 0.1);
  EXPECT_EQ(Decimal::from((*read)[1])->doubleValue(), 1.25e-7);
  EXPECT_EQ(Decimal::from((*read)[2])->doubleValue(), 123.456e78);
}

}  // namespace
}  // namespace fv
