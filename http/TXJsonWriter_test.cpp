/*
 * Tests for TXJsonWriter: compact and human-readable layouts, sorted keys, the refusals and the
 * error trace each one leaves, proxies and proxy loops, and round trips through TXJsonParser. Most
 * tests reuse one writer across many cases, so they also show that a success after a failure
 * leaves no stale errors. A seeded random test feeds thousands of generated trees through the
 * writer and the reader, checking that every success reads back as an equal value and every
 * failure ends its trace with code 4. The last test places escapes and multibyte characters at
 * many offsets in long strings, so that some of them fall across the writer's internal piece
 * boundaries.
 */
#include "http/TXJsonWriter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "http/Decimal.h"
#include "http/TXJsonParser.h"
#include "http/TXJsonRoundTripCheck.h"
#include "platform/core/Strings.h"

namespace fv {
namespace {

using platform::Value;

// Boxes a parsed Decimal as an object Value; the optional from fromString is dereferenced
// unchecked, so it is only given texts that parse.
Value decimal(std::string_view text) { return Value(std::make_shared<Decimal>(*Decimal::fromString(text))); }

// Wraps an empty array levels - 1 times: nestedArrays(3) is [[[]]], and any levels of 1 or less
// gives [].
Value nestedArrays(int levels) {
  Value v = Value::array();
  for (int i = 1; i < levels; ++i) v = Value::array({v});
  return v;
}

// Flattens the writer's error trace into (code, description) pairs, so that a whole expected trace
// can be compared with one EXPECT_EQ.
std::vector<std::pair<long, std::string>> steps(const TXJsonBase& base) {
  std::vector<std::pair<long, std::string>> out;
  for (const auto& e : base.errorTrace()) out.emplace_back(e.code(), e.localizedDescription());
  return out;
}

// An object the writer replaces with v_; v_ is public so that ProxyLoopsEnd can point it back at
// the proxy itself.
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
      {"shortest doubles", Value::array({0.1, 1.5, 1e150, 1e-120, -0.0, 3.0, 1.0 / 3}),
       "[0.1,1.5,1e+150,1e-120,-0,3,0.3333333333333333]"},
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
    EXPECT_EQ(platform::valueOrNone(writer.stringWithObject(c.value)), c.expected);
    // A success leaves the trace empty even on a writer used for earlier cases.
    EXPECT_TRUE(writer.errorTrace().empty());
  }
  EXPECT_EQ(JSONRepresentation(Value::array({"x"})), R"(["x"])");
}

TEST(TXJsonWriterTest, HumanReadableAndSortedLayout) {
  TXJsonWriter writer;
  const auto written = [&](const Value& value) { return platform::valueOrNone(writer.stringWithObject(value)); };
  writer.setHumanReadable(true);
  EXPECT_EQ(written(Value::dictionary({{"a", 1}})), "{\n  \"a\" : 1\n}");
  // Empty containers stay on one line, with no line feed or indent.
  EXPECT_EQ(written(Value::array()), "[]");
  EXPECT_EQ(written(Value::dictionary()), "{}");
  EXPECT_EQ(written(Value::dictionary({{"b", Value::array({1, Value::array()})}, {"a", true}})),
            "{\n  \"b\" : [\n    1,\n    []\n  ],\n  \"a\" : true\n}");
  // Keys sort by byte: "B" (0x42) comes before "a" (0x61), and nested dictionaries are sorted too.
  writer.setSortKeys(true);
  EXPECT_EQ(written(Value::dictionary({{"b", 1}, {"B", 2}, {"a", Value::dictionary({{"y", 1}, {"x", 2}})}})),
            "{\n  \"B\" : 2,\n  \"a\" : {\n    \"x\" : 2,\n    \"y\" : 1\n  },\n  \"b\" : 1\n}");
  // Sorting stays on once the layout goes back to compact.
  writer.setHumanReadable(false);
  EXPECT_EQ(written(Value::dictionary({{"b", 1}, {"a", 2}})), R"({"a":2,"b":1})");
}

// Each trace runs from the innermost reason outwards, and its last entry is always code 4, which
// is also the error the call returns.
TEST(TXJsonWriterTest, RefusesWhatJsonCannotCarryOrItsReaderWouldNotReadBack) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<long, std::string> notValid{4, "Not valid type for JSON"};
  const std::pair<long, std::string> notUtf8{13, "String is not valid UTF-8"};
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
      {"a double too large for the reader", Value::array({1e300}),
       {{1, "Number out of the range JSON numbers are read in: 1e+300"}, notValid}},
      {"a double too small for the reader", Value::array({-5e-324}),
       {{1, "Number out of the range JSON numbers are read in: -5e-324"}, notValid}},
      {"data", Value::array({platform::Bytes{1}}), {{1, "JSON serialisation not supported for data"}, notValid}},
      {"object", Value::array({Value(std::make_shared<platform::Object>())}),
       {{1, "JSON serialisation not supported for platform::Object"}, notValid}},
      {"bad member value", Value::dictionary({{"k", Value::array({nan})}}),
       {{1, "NaN is not a valid number in JSON"}, {1, "Unsupported value for key k in object"}, notValid}},
      {"proxy to NaN", Value::array({Value(std::make_shared<Proxy>(Value(nan)))}),
       {{1, "NaN is not a valid number in JSON"}, notValid}},
      {"too deep", nestedArrays(513), {{7, "Nested too deep"}, notValid}},
      {"a stray continuation byte", Value::array({"a\x80"}), {notUtf8, notValid}},
      {"a surrogate", Value::array({"\xed\xa0\x80"}), {notUtf8, notValid}},
      {"an overlong form", Value::array({"\xc0\xaf"}), {notUtf8, notValid}},
      {"cut short after escapes", Value::array({"\"\n\xe2\x82"}), {notUtf8, notValid}},
      {"a member value not UTF-8", Value::dictionary({{"k", "\xff"}}),
       {notUtf8, {1, "Unsupported value for key k in object"}, notValid}},
      {"a key not UTF-8", Value::dictionary({{"b", 1}, {"a\xfe", 2}}), {notUtf8, notValid}},
  };
  TXJsonWriter writer;
  // Every case is run a second time with keys sorted, so the sorted path must refuse the same way
  // and leave the same trace, including a bad key that sorts after a good one.
  for (bool sorted : {false, true}) {
    writer.setSortKeys(sorted);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sorted ? ", keys sorted" : ""));
      const auto text = writer.stringWithObject(c.value);
      ASSERT_FALSE(text);
      const platform::Error& error = text.error();
      EXPECT_EQ(steps(writer), c.trace);
      EXPECT_EQ(error.code(), 4);
      EXPECT_EQ(error.domain(), "org.quennel.JSON.ErrorDomain");
    }
  }
  // 512 levels is accepted, while the 513 levels above are refused as too deep.
  EXPECT_TRUE(writer.stringWithObject(nestedArrays(512)));
}

// The aliasing shared_ptr has a no-op deleter, so the proxy holds itself without owning itself and
// nothing leaks; the writer has to stop following proxy hops rather than loop forever.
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
  // All four combinations of layout and key order must read back as the same value.
  for (bool human : {false, true}) {
    for (bool sorted : {false, true}) {
      writer.setHumanReadable(human);
      writer.setSortKeys(sorted);
      auto text = writer.stringWithObject(value);
      ASSERT_TRUE(text);
      EXPECT_EQ(platform::valueOrNone(parser.objectWithString(*text)), value) << *text;
      // Text written from what was read is the same text again.
      EXPECT_EQ(platform::valueOrNone(writer.stringWithObject(*parser.objectWithString(*text))), *text);
    }
  }
  // Doubles come back as decimals holding the same double.
  auto read = parser.objectWithString(*writer.stringWithObject(Value::array({0.1, 1.25e-7, 123.456e78})));
  ASSERT_TRUE(read);
  EXPECT_EQ(Decimal::from((*read)[0])->doubleValue(), 0.1);
  EXPECT_EQ(Decimal::from((*read)[1])->doubleValue(), 1.25e-7);
  EXPECT_EQ(Decimal::from((*read)[2])->doubleValue(), 123.456e78);
}

// Random values of every kind the writer meets: strings of any bytes (text
// in every UTF-8 length, control characters, and sequences that are not
// UTF-8), integers, doubles of any bit pattern, Decimals across their
// range, nested arrays and objects (keys included), and values JSON cannot
// carry.
class RandomValues {
 public:
  // A fixed seed keeps the generated trees, and so any failure, reproducible.
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // The top level is always an array or a dictionary of 0 to 4 members, since the writer refuses
  // anything else there; keys come from string(), so they can be text that is not UTF-8.
  Value collection(int depth = 0) {
    const int count = below(5);
    if (below(2) == 0) {
      platform::Array items;
      for (int i = 0; i < count; ++i) items.push_back(any(depth + 1));
      return Value(std::move(items));
    }
    platform::Dictionary members;
    for (int i = 0; i < count; ++i) members.set(string(), any(depth + 1));
    return Value(std::move(members));
  }

 private:
  // Uniform in 0 .. n - 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Value any(int depth) {
    // Cases 9 and 10 nest only below depth 4, which keeps trees about five levels deep, far from
    // the 512-level limit.
    switch (below(depth < 4 ? 11 : 9)) {
      case 0: return Value();
      case 1: return Value(below(2) == 0);
      case 2: return Value(integer());
      case 3: return Value(number());
      case 4: return decimal();
      case 5:
      case 6:
      case 7: return Value(string());
      // One time in eight this case gives data, which the writer must refuse.
      case 8: return below(8) == 0 ? Value(platform::Bytes{1, 2}) : Value(string());
      default: return collection(depth);
    }
  }

  // A quarter of the draws are the extremes, a quarter fall in -1000 .. 1000, and half are any
  // 64-bit pattern.
  std::int64_t integer() {
    switch (below(4)) {
      case 0: return below(2) == 0 ? INT64_MIN : INT64_MAX;
      case 1: return below(2001) - 1000;
      default: return static_cast<std::int64_t>(rng_());
    }
  }

  // Case 1 gives multiples of 0.125 between -125 and 125, exact in binary; case 2 scales a 53-bit
  // integer by 2^-150 .. 2^49; case 3 may round a large integer.
  double number() {
    switch (below(4)) {
      case 0: return std::bit_cast<double>(rng_());  // NaN, infinities and subnormals included
      case 1: return static_cast<double>(below(2001) - 1000) / 8;
      case 2: return std::ldexp(static_cast<double>(rng_() >> 11), below(200) - 150);
      default: return static_cast<double>(integer());
    }
  }

  // 1 to 38 digits with an exponent of below(250) - 128 - digits / 2; for example, 10 digits and a
  // draw of 0 give e-133. Text that fromString rejects becomes the integer 0.
  Value decimal() {
    std::string text = below(2) == 0 ? "-" : "";
    const int digits = 1 + below(38);
    for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + below(10));
    text += "e" + std::to_string(below(250) - 128 - digits / 2);
    auto d = Decimal::fromString(text);
    return d ? Value(std::make_shared<Decimal>(*d)) : Value(0);
  }

  // Joins 0 to 4 pieces, so "" is common, and one string in ten gets a trailing NUL byte.
  std::string string() {
    static const char* const kPieces[] = {
        "a", "key", " ", "/", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
        // not UTF-8: a stray continuation byte, a byte that never starts
        // one, an overlong form, a surrogate, a cut sequence, past U+10FFFF
        "\x80", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
    std::string text;
    const int pieces = below(5);
    for (int i = 0; i < pieces; ++i) text += kPieces[below(std::size(kPieces))];
    if (below(10) == 0) text += std::string(1, '\0');
    return text;
  }

  std::mt19937_64 rng_;
};

// Walks strings and dictionary keys recursively; any tree the writer accepted must give false
// here.
bool holdsTextThatIsNotUtf8(const Value& value) {
  if (value.isString()) return !platform::isValidUtf8(value.asString());
  if (value.isArray()) {
    for (const Value& item : value.asArray()) {
      if (holdsTextThatIsNotUtf8(item)) return true;
    }
  }
  if (value.isDictionary()) {
    for (const auto& [key, item] : value.asDictionary()) {
      if (!platform::isValidUtf8(key) || holdsTextThatIsNotUtf8(item)) return true;
    }
  }
  return false;
}

// Whatever the writer answers as success reads back as an equal value;
// whatever it refuses leaves a trace, and text that is not UTF-8 is always
// refused with its own error.
TEST(TXJsonWriterTest, WhatItWritesReadsBackAsAnEqualValue) {
  RandomValues random(20240521);
  TXJsonWriter writer;
  TXJsonParser parser;
  int written = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const Value value = random.collection();
    // Odd rounds are human-readable and sorted at once, even rounds compact and in order.
    const bool human = i % 2 == 1;
    writer.setHumanReadable(human);
    writer.setSortKeys(human);
    const auto text = writer.stringWithObject(value);
    if (!text) {
      ++refused;
      const auto trace = writer.errorTrace();
      ASSERT_FALSE(trace.empty());
      EXPECT_EQ(trace.back().code(), 4);
      continue;
    }
    ++written;
    EXPECT_FALSE(holdsTextThatIsNotUtf8(value)) << *text;
    const auto again = parser.objectWithString(*text);
    ASSERT_TRUE(again) << "refused by the reader: " << *text << "\n"
                       << parser.errorTrace().back().localizedDescription();
    // Compared with sameJson rather than ==, since the reader's values can differ in kind from the
    // written ones; doubles, for one, come back as Decimals.
    EXPECT_TRUE(sameJson(*again, value)) << *text;
  }
  // Both floors make sure that a real share of the rounds take each path.
  EXPECT_GT(written, 1000);
  EXPECT_GT(refused, 300);
}

// A string with something to escape is written through a buffer in pieces:
// escapes and multibyte characters that straddle the pieces' ends come out
// whole, and bytes that are not UTF-8 are refused wherever they stand.
TEST(TXJsonWriterTest, EscapesComeOutWholeWhereverTheyFallInLongStrings) {
  struct Piece {
    std::string held;
    std::string written;
  };
  const Piece pieces[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  TXJsonWriter writer;
  for (const auto& piece : pieces) {
    // The offsets around 16 and from 248 to 256 shift where the 80 repeats fall, so that across
    // the cases an escape or a multibyte character lands on each byte position around a piece's
    // end.
    for (std::size_t before : {0, 1, 15, 16, 17, 200, 248, 249, 250, 251, 252, 253, 254, 255, 256, 300, 600}) {
      SCOPED_TRACE(std::to_string(before));
      // The escape repeated, so that one of them crosses a piece's end.
      std::string held(before, 'a'), written(before, 'a');
      for (int k = 0; k < 80; ++k) {
        held += piece.held + "b";
        written += piece.written + "b";
      }
      EXPECT_EQ(platform::valueOrNone(writer.stringWithObject(Value::array({held}))), "[\"" + written + "\"]");
      // A lone lead byte at the very end is a cut sequence: the string is refused, and the first
      // entry of the trace is the UTF-8 error (code 13).
      EXPECT_FALSE(writer.stringWithObject(Value::array({held + "\xC3"})));
      EXPECT_EQ(writer.errorTrace().front().code(), static_cast<long>(TXJsonErrorCode::NotUtf8));
    }
  }
}

}  // namespace
}  // namespace fv
