/*
 * Tests TXJsonParser mostly through tables. Each failure case checks the exact error trace,
 * innermost first, and that the returned error is the trace's last entry chained to the one before
 * it. Each value case checks the Value read and that the trace is empty. Further tests cover
 * number kinds, key order and repeated keys, the nesting limit and its ceiling, reuse of one
 * parser across calls, and strings scanned at every offset against sixteen-byte blocks. Helpers
 * turn traces into comparable code and text steps and build nested arrays and Decimal values.
 */
#include "http/TXJsonParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/Decimal.h"

namespace fv {
namespace {

using platform::Value;

// Compares only code and description, so the domain and the chaining are checked separately in the
// failure test; operator<< lets gtest print a mismatching step.
struct Step {
  long code;
  std::string text;
  friend bool operator==(const Step&, const Step&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Step& s) { return os << s.code << " \"" << s.text << "\""; }
};

// Keeps the trace's order, so the steps also read innermost first.
std::vector<Step> steps(const std::vector<platform::Error>& trace) {
  std::vector<Step> out;
  for (const auto& e : trace) out.push_back({e.code(), e.localizedDescription()});
  return out;
}

// For example, nested(3) is "[[[]]]", three levels of arrays.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Dereferences the result of fromString, so only text that is a valid decimal may be passed here.
Value decimalOf(std::string_view text) { return Value(std::make_shared<Decimal>(*Decimal::fromString(text))); }

// An input of nullopt stands for no text, which the parser reports as NoInput (code 12).
struct ErrorCase {
  const char* name;
  std::optional<std::string> input;
  std::vector<Step> trace;  // innermost first
};

// The note an array adds when one of its elements fails, so in many traces below it follows the
// element's own error.
const Step kInArray{3, "Expected value while parsing array"};
const Step kBroken{6, "Broken unicode character"};

// Codes are the TXJsonErrorCode values as numbers, for example 3 for Syntax and 6 for Unicode.
// Each enclosing level adds its own note, so "{\"a\":[[1,]]}" gives the trailing-comma error, then
// the inner array's note, then the object's note for key a. The outer array adds nothing after the
// inner one failed.
const ErrorCase kErrorCases[] = {
    {"nil", std::nullopt, {{12, "Input was 'nil'"}}},
    {"invalid UTF-8 counts as no text", "[\"\xC3\x28\"]", {{12, "Input was 'nil'"}}},
    {"surrogate in UTF-8", "[\"\xED\xA0\x80\"]", {{12, "Input was 'nil'"}}},
    {"empty", "", {{11, "Unexpected end of string"}}},
    {"only white space", " \t\n\v\f\r", {{11, "Unexpected end of string"}}},
    {"text after a NUL is not read", std::string("\0[]", 3), {{11, "Unexpected end of string"}}},
    {"leading plus", "+1", {{2, "Leading + disallowed in number"}}},
    {"leading zero", "[01]", {{2, "Leading 0 disallowed in number"}, kInArray}},
    {"negative leading zero", "[-00]", {{2, "Leading 0 disallowed in number"}, kInArray}},
    {"bare minus", "[-]", {{2, "No digits after initial minus"}, kInArray}},
    {"minus then letter", "[-a]", {{2, "No digits after initial minus"}, kInArray}},
    {"no fraction digits", "[1.]", {{2, "No digits after decimal point"}, kInArray}},
    {"no exponent digits", "[1e]", {{2, "No digits after exponent"}, kInArray}},
    {"signed exponent without digits", "[1E+]", {{2, "No digits after exponent"}, kInArray}},
    {"decimal out of range", "[1e999999999999999999999]", {{2, "Failed creating decimal instance"}, kInArray}},
    {"decimal underflow", "[1e-200]", {{2, "Failed creating decimal instance"}, kInArray}},
    {"unknown character", "[x]", {{3, "Unrecognised leading character"}, kInArray}},
    {"broken true", "[tru]", {{3, "Expected 'true'"}, kInArray}},
    {"broken false", "[fals e]", {{3, "Expected 'false'"}, kInArray}},
    {"broken null", "[nul]", {{3, "Expected 'null'"}, kInArray}},
    {"leading comma", "[,1]", {{3, "Unrecognised leading character"}, kInArray}},
    {"double comma", "[1,,2]", {{3, "Unrecognised leading character"}, kInArray}},
    {"key not a string", "{1:2}", {{3, "Object key string expected"}}},
    {"broken key string", "{\"a\\q\":1}", {{8, "Illegal escape sequence '0x71'"}, {3, "Object key string expected"}}},
    {"missing colon", "{\"a\" 1}", {{3, "Expected ':' separating key and value"}}},
    {"missing value", "{\"key\":}", {{3, "Unrecognised leading character"}, {3, "Object value expected for key: key"}}},
    {"top-level number", "1", {{4, "Valid fragment, but not JSON"}}},
    {"top-level string", "\"s\"", {{4, "Valid fragment, but not JSON"}}},
    {"top-level null", " null ", {{4, "Valid fragment, but not JSON"}}},
    {"control character", "[\"a\x01\"]", {{5, "Unescaped control character '0x1'"}, kInArray}},
    {"raw line feed", "[\"a\nb\"]", {{5, "Unescaped control character '0xa'"}, kInArray}},
    {"unterminated string", "[\"abc", {{5, "Unescaped control character '0x0'"}, kInArray}},
    {"short hex quad", "[\"\\u12\"]",
     {{6, "Missing hex digit in quad"}, {6, "Missing hex quad"}, kBroken, kInArray}},
    {"lone low surrogate", "[\"\\uDC00\"]", {{6, "Invalid high character in surrogate pair"}, kBroken, kInArray}},
    {"lone high surrogate", "[\"\\uD83D\"]", {{6, "Missing low character in surrogate pair"}, kBroken, kInArray}},
    {"high surrogate then text", "[\"\\uD83Dabc\"]",
     {{6, "Missing low character in surrogate pair"}, kBroken, kInArray}},
    {"high surrogate then short quad", "[\"\\uD83D\\uDE\"]",
     {{6, "Missing hex digit in quad"}, {6, "Missing low character in surrogate pair"}, kBroken, kInArray}},
    {"bad low surrogate", "[\"\\uD83D\\u0041\"]", {{6, "Invalid low surrogate char"}, kBroken, kInArray}},
    {"two high surrogates", "[\"\\uD83D\\uD83D\"]", {{6, "Invalid low surrogate char"}, kBroken, kInArray}},
    {"illegal escape", "[\"\\x\"]", {{8, "Illegal escape sequence '0x78'"}, kInArray}},
    {"backslash at the end", "[\"\\", {{8, "Illegal escape sequence '0x0'"}, kInArray}},
    {"trailing comma in array", "[1, ]", {{9, "Trailing comma disallowed in array"}}},
    {"trailing comma in object", "{\"a\":1 ,}", {{9, "Trailing comma disallowed in object"}}},
    {"garbage after", "[] x", {{10, "Garbage after JSON"}}},
    {"garbage after a fragment", "1 2", {{10, "Garbage after JSON"}}},
    {"array cut off", "[1", {{11, "End of input while parsing array"}}},
    {"array cut off after comma", "[1,", {{11, "End of input while parsing array"}}},
    {"object cut off", "{\"a\":1", {{11, "End of input while parsing object"}}},
    {"end right after an escape", "[\"a\\n", {{11, "Unexpected EOF while parsing string"}, kInArray}},
    {"nested failure chains each level", "{\"a\":[[1,]]}",
     {{9, "Trailing comma disallowed in array"}, kInArray, {3, "Object value expected for key: a"}}},
};

// One parser runs every case, which works only because each call clears the previous trace first.
TEST(TXJsonParserTest, FailuresLeaveTheirErrorTrace) {
  TXJsonParser parser;
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    // Keeps nullopt as nullopt and otherwise views the case's string.
    std::optional<std::string_view> input;
    if (c.input) input = *c.input;
    const auto value = parser.objectWithString(input);
    // Because all cases share one loop, an input that reads ends the whole test here.
    ASSERT_FALSE(value);
    const platform::Error& error = value.error();
    const auto trace = parser.errorTrace();
    EXPECT_EQ(steps(trace), c.trace);
    // Every entry carries the JSON domain, not only the outermost one.
    for (const auto& e : trace) EXPECT_EQ(e.domain(), "org.quennel.JSON.ErrorDomain");
    // The error handed out is the outermost one, chained to the ones before.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(error, trace.back());
    // The innermost error has no underlying one, since it was added to an empty trace.
    EXPECT_EQ(trace.front().underlying(), nullptr);
    // A single entry has nothing to chain. In the nested case, the three entries make
    // error.underlying() equal trace[1], the array note.
    if (trace.size() > 1) {
      ASSERT_NE(error.underlying(), nullptr);
      EXPECT_EQ(*error.underlying(), trace[trace.size() - 2]);
    }
  }
}

struct ValueCase {
  const char* name;
  std::string input;
  Value expected;
};

// Each case must read and leave an empty trace; if a read fails, its outermost step is printed.
TEST(TXJsonParserTest, ReadsValues) {
  // Thirty digits, too many for int64, so they are read as a Decimal.
  const Decimal big = *Decimal::fromString("123456789012345678901234567890");
  const ValueCase cases[] = {
      {"empty array", "[]", Value::array()},
      {"empty object", " {\t} ", Value::dictionary()},
      {"literals", "[true, false, null]", Value::array({true, false, Value()})},
      {"literals are prefixes", "[truefalse nullnull]", Value::array({true, false, Value(), Value()})},
      {"commas are optional", "[1 2\"x\"[]]", Value::array({1, 2, "x", Value::array()})},
      {"members without commas", "{\"a\":1 \"b\":{} }",
       Value::dictionary({{"a", 1}, {"b", Value::dictionary()}})},
      {"later duplicate replaces", "{\"a\":1,\"b\":2,\"a\":3}", Value::dictionary({{"a", 3}, {"b", 2}})},
      {"containers inside containers", R"({"a":{"b":1,"c":[1,{"d":2},[]]},"e":[3]})",
       Value::dictionary({{"a", Value::dictionary({{"b", 1}, {"c", Value::array({1, Value::dictionary({{"d", 2}}),
                                                                               Value::array()})}})},
                          {"e", Value::array({3})}})},
      {"all white space kinds", "\v[\f1\r,\n2\t]", Value::array({1, 2})},
      {"text ends at NUL", std::string("[1]\0garbage", 11), Value::array({1})},
      {"simple escapes", R"(["\"\\\/\b\f\n\r\t"])", Value::array({"\"\\/\b\f\n\r\t"})},
      {"unicode escapes", R"(["\u0041\u00e9\u20AC"])", Value::array({"A\u00e9\u20ac"})},
      {"escaped NUL", R"(["a\u0000b"])", Value::array({Value(std::string("a\0b", 3))})},
      {"surrogate pair", R"(["\uD83D\uDE00"])", Value::array({"\xF0\x9F\x98\x80"})},
      {"lowest pair", R"(["\uD800\uDC00"])", Value::array({"\xF0\x90\x80\x80"})},
      {"highest pair", R"(["\uDBFF\uDFFF"])", Value::array({"\xF4\x8F\xBF\xBF"})},
      {"UTF-8 passes through", "[\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"]", Value::array({"gr\u00fc\u00df \U0001F600"})},
      {"escape between runs", R"(["ab\ncd"])", Value::array({"ab\ncd"})},
      {"zero", "[0]", Value::array({0})},
      {"minus zero is the integer 0", "[-0]", Value::array({0})},
      {"largest int64", "[9223372036854775807]", Value::array({INT64_MAX})},
      {"one past is a decimal", "[9223372036854775808]", Value::array({decimalOf("9223372036854775808")})},
      {"most negative but one", "[-9223372036854775807]", Value::array({-INT64_MAX})},
      // The magnitude is accumulated as a non-negative integer, so the most
      // negative int64 is a decimal too (with the exact value).
      {"most negative int64", "[-9223372036854775808]", Value::array({decimalOf("-9223372036854775808")})},
      {"long digit string does not wrap", "[123456789012345678901234567890]",
       Value::array({Value(std::make_shared<Decimal>(big))})},
      {"fraction", "[1.5]", Value::array({decimalOf("1.5")})},
      {"exponent", "[1e2, 1E+2, 25e-1]", Value::array({decimalOf("100"), decimalOf("100"), decimalOf("2.5")})},
      {"negative fraction with exponent", "[-1.25e1]", Value::array({decimalOf("-12.5")})},
      {"zero fraction", "[-0.0]", Value::array({decimalOf("0")})},
      {"number ends at a letter", "[12true]", Value::array({12, true})},
  };
  // One parser again, so anything left from an earlier case would show up in the trace check.
  TXJsonParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parser.objectWithString(c.input);
    // back() is the outermost step of a failed read.
    ASSERT_TRUE(value) << steps(parser.errorTrace()).back();
    EXPECT_EQ(*value, c.expected) << value->description();
    EXPECT_TRUE(parser.errorTrace().empty());
  }
}

// 7 stays an integer, while 7.0 and 1e0 become Decimals. 7.0 is written as "7", so only its kind
// tells it apart from the first element.
TEST(TXJsonParserTest, NumbersKeepTheirKind) {
  auto value = JSONValue("[7, 7.0, 1e0]");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].isInt());
  ASSERT_TRUE(Decimal::from((*value)[1]));
  EXPECT_EQ(Decimal::from((*value)[1])->stringValue(), "7");
  EXPECT_DOUBLE_EQ(Decimal::from((*value)[2])->doubleValue(), 1.0);
}

// Builds 200 keys k0 to k199, then repeats k3 and k150 at the end: a repeat takes the new value
// but keeps its first position, so the dictionary stays at 200 entries.
TEST(TXJsonParserTest, ObjectsKeepTheirOrderAndFindEveryKey) {
  // Large enough for the keyed index, with repeats late in the text.
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":-3,\"k150\":-150}";
  auto value = JSONValue(text);
  ASSERT_TRUE(value);
  const auto& dict = value->asDictionary();
  ASSERT_EQ(dict.size(), 200u);
  // k3 keeps index 3 even though its value -3 came last in the text.
  EXPECT_EQ(dict.entries()[3], (platform::Dictionary::Entry{"k3", -3}));
  EXPECT_EQ(dict.entries()[150], (platform::Dictionary::Entry{"k150", -150}));
  // Lookup by key also reaches the last of the 200 keys.
  EXPECT_EQ(dict.get("k199"), Value(199));
}

// The default maxDepth is 512, so 512 nested arrays read.
TEST(TXJsonParserTest, NestingIsLimited) {
  TXJsonParser parser;
  EXPECT_TRUE(parser.objectWithString(nested(512)));

  // 513 arrays pass the limit by one. The innermost array reports the depth error, and each of the
  // 512 arrays around it chains its note, giving 1 + 512 entries.
  EXPECT_FALSE(parser.objectWithString(nested(513)));
  auto trace = parser.errorTrace();
  ASSERT_EQ(trace.size(), 513u);  // the limit, then one note per enclosing array
  EXPECT_EQ(steps({trace.front()}), (std::vector<Step>{{7, "Nested too deep"}}));
  // On failure, depth() reports the level where the read stopped.
  EXPECT_EQ(parser.depth(), 513u);

  // With limit 2, the array is level 1, the object level 2 and the inner [] level 3, which fails.
  parser.setMaxDepth(2);
  EXPECT_FALSE(parser.objectWithString("[{\"a\":[]}]"));
  EXPECT_EQ(parser.errorTrace().front().code(), 7);

  // No limit of the caller's own: deep text reads, up to the ceiling that
  // keeps the stack safe.
  parser.setMaxDepth(0);
  // With 0, the limit becomes kNestingCeiling itself, so exactly that many levels still read.
  EXPECT_TRUE(parser.objectWithString(nested(TXJsonBase::kNestingCeiling)));
  // A million open brackets fail at the ceiling with the depth error, code 7.
  EXPECT_FALSE(parser.objectWithString(std::string(1'000'000, '[')));
  EXPECT_EQ(parser.errorTrace().front().code(), 7);
}

// Trace and depth start over on each call of one parser.
TEST(TXJsonParserTest, ReuseStartsAfresh) {
  TXJsonParser parser;
  EXPECT_FALSE(parser.objectWithString("[[[1,]]]"));
  // The trailing comma fails inside the third array, so depth is 3.
  EXPECT_EQ(parser.depth(), 3u);
  // A success right after a failure leaves no trace from that failure.
  EXPECT_EQ(platform::valueOrNone(parser.objectWithString("[[]]")), Value::array({Value::array()}));
  EXPECT_TRUE(parser.errorTrace().empty());
  // Nothing of the members and elements read before a failure is left over.
  EXPECT_FALSE(parser.objectWithString(R"({"a":[1,{"b":2,"c":)"));
  EXPECT_EQ(platform::valueOrNone(parser.objectWithString(R"({"d":[3]})")),
            Value::dictionary({{"d", Value::array({3})}}));
  // After a successful read the level is back at 0, unlike the failure above, which kept 3.
  EXPECT_EQ(parser.depth(), 0u);
}

// Strings are scanned sixteen bytes at a time: an escape, a closing quote, a
// control character or a multibyte character is found wherever it falls
// against those blocks.
TEST(TXJsonParserTest, StringsReadWhereverTheirSpecialBytesFall) {
  struct Piece {
    const char* name;
    std::string text;  // as it stands in JSON
    std::string read;  // what it reads as
  };
  const Piece pieces[] = {
      {"escape", "\\n", "\n"},
      {"unicode escape", "\\u00e9", "\xC3\xA9"},
      {"multibyte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest plain byte", "\x7F", "\x7F"},
      {"nothing", "", ""},
  };
  TXJsonParser parser;
  for (const auto& piece : pieces) {
    // Running before from 0 to 34 plain bytes moves the piece through every position of at least
    // two sixteen-byte blocks.
    for (std::size_t before = 0; before <= 34; ++before) {
      SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before));
      const std::string plain(before, 'a');
      // The same piece is tried once as an array element followed by b, and once as an object key
      // with nothing after it.
      for (const std::string& json : {"[\"" + plain + piece.text + "b\"]", "{\"" + plain + piece.text + "\":1}"}) {
        const auto value = parser.objectWithString(json);
        ASSERT_TRUE(value) << json;
        // Only the array's string ends in the extra b.
        const std::string expected = plain + piece.read + (json[0] == '[' ? "b" : "");
        if (value->isArray()) EXPECT_EQ((*value)[0].asString(), expected);
        else EXPECT_EQ(value->asDictionary().keys(), std::vector<std::string>{expected});
      }
      // A raw control character there is refused.
      EXPECT_FALSE(parser.objectWithString("[\"" + plain + "\x1f" + "b\"]"));
      // front() is the innermost error, the control character, which comes before the array's
      // note.
      EXPECT_EQ(parser.errorTrace().front().code(), static_cast<long>(TXJsonErrorCode::ControlCharacter));
    }
  }
}

// Small objects are checked for a repeated key before they are built: keys
// alike in length and first and last byte are still told apart.
TEST(TXJsonParserTest, RepeatedKeysAreFoundAmongLookalikes) {
  // "abc" and "axc" share length and first and last byte; "" and "c" cover an empty key and a
  // one-byte key.
  TXJsonParser parser;
  EXPECT_EQ(platform::valueOrNone(parser.objectWithString(R"({"abc":1,"axc":2,"":3,"c":4})")),
            Value::dictionary({{"abc", 1}, {"axc", 2}, {"", 3}, {"c", 4}}));
  // Repeated keys keep their first position and take their last value: abc becomes 4 and ""
  // becomes 5.
  const auto repeated = parser.objectWithString(R"({"axc":1,"abc":2,"":3,"abc":4,"":5})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->asDictionary().keys(), (std::vector<std::string>{"axc", "abc", ""}));
  EXPECT_EQ(*repeated, Value::dictionary({{"axc", 1}, {"abc", 4}, {"", 5}}));
}

}  // namespace
}  // namespace fv
