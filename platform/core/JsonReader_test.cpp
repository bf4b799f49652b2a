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
    firstFault_.reset();
    Value out;
    if (!read(text, 8, out)) return std::nullopt;
    return number_;
  }
  // The first fault of the last numberOf(), if any.
  const std::optional<std::string>& firstFault() const { return firstFault_; }

 protected:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    number_ = number;
    out = Value(0);
    return true;
  }
  void fault(JsonFault, const char* text, std::string_view) override {
    if (!firstFault_) firstFault_ = text;
  }

 private:
  std::optional<JsonNumber> number_;
  std::optional<std::string> firstFault_;
};

// An exponent without digits is a fault of the number.
TEST(JsonReader, AnExponentWithoutDigitsIsANumberFault) {
  NumberRecorder reader;
  for (const char* text : {"1e", "1e+", "1E-", "1e+x", "[1e]", "[2,3E-,4]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(reader.numberOf(text));
    EXPECT_EQ(reader.firstFault(), "No digits after exponent");
  }
}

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
      // An exponent's sign scales down or up; one too large for any number
      // saturates rather than wraps round to the other side.
      {"5e+3", 5, 3},
      {"5E-3", 5, -3},
      {"5e0", 5, 0},
      {"5e007", 5, 7},
      {"5e99999999999999999999", 5, 1'000'000'000},
      {"-5e-99999999999999999999", 5, -1'000'000'000},
      {"2.5e-99999999999999999999", 25, -1'000'000'001},
  };
  NumberRecorder reader;
  // Near the end of the text and with more after it (where eight bytes
  // are looked at in one go).
  for (const std::string after : {"", "                "}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + after);
      const auto number = reader.numberOf(c.text + after);
      ASSERT_TRUE(number);
      EXPECT_TRUE(number->digitsFit);
      EXPECT_FALSE(number->integral);
      EXPECT_EQ(number->negative, c.text[0] == '-');
      EXPECT_EQ(number->digits, c.digits);
      EXPECT_EQ(number->scale, c.scale);
    }
    for (const char* text : {"7.000000000000000000001", "12345678901234567.891", "1.2345678901234567891"}) {
      SCOPED_TRACE(text + after);
      const auto long_ = reader.numberOf(text + after);
      ASSERT_TRUE(long_);
      EXPECT_FALSE(long_->digitsFit);
    }
  }
}

// Runs of every length from 1 to 21 digits, in the integer part and in the
// fraction after one, taken eight, four and one at a time, at the end of
// the text and before more: what is handed over is what the digits say,
// and a run that does not fit is told as such.
TEST(JsonReader, RunsOfDigitsOfEveryLengthHandOverTheirValue) {
  NumberRecorder reader;
  const std::string digits = "918273645546372819098";
  for (std::size_t intLength = 1; intLength <= digits.size(); ++intLength) {
    for (std::size_t fracLength = 0; fracLength + intLength <= 21; ++fracLength) {
      const std::string whole = digits.substr(0, intLength);
      const std::string fraction = digits.substr(intLength, fracLength);
      const std::string text = whole + (fraction.empty() ? ".5" : "." + fraction);
      SCOPED_TRACE(text);
      const std::string significant = whole + (fraction.empty() ? "5" : fraction);
      const auto number = reader.numberOf(text + std::string(20, ' '));
      ASSERT_TRUE(number);
      EXPECT_EQ(number->digitsFit, significant.size() <= 19);
      if (number->digitsFit) {
        EXPECT_EQ(number->digits, std::stoull(significant));
        EXPECT_EQ(number->scale, -static_cast<std::int64_t>(significant.size() - whole.size()));
      }
      const auto near = reader.numberOf(text);
      ASSERT_TRUE(near);
      EXPECT_EQ(near->digitsFit, number->digitsFit);
      EXPECT_EQ(near->digits, number->digits);
      EXPECT_EQ(near->scale, number->scale);
    }
  }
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
    // The same number with more text after it.
    const auto readBeforeMore = reader.valueOf("[" + std::string(c.text) + "                ]");
    ASSERT_TRUE(readBeforeMore);
    EXPECT_EQ((*readBeforeMore)[0], *read);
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

// Records the faults a read reports, innermost first.
class FaultRecorder : public JsonReader {
 public:
  FaultRecorder() : JsonReader(Commas::Required, Space::Json) {}
  // The first fault reported, or nothing when the read succeeded.
  std::optional<JsonFault> firstFault(std::string_view text) {
    faults_.clear();
    Value out;
    if (read(text, 8, out)) return std::nullopt;
    if (faults_.empty()) return JsonFault::Syntax;  // failed without a word: shown as a mismatch
    return faults_.front();
  }

 protected:
  bool makeNumber(const JsonNumber&, Value& out) override {
    out = Value(0);
    return true;
  }
  void fault(JsonFault fault, const char*, std::string_view) override { faults_.push_back(fault); }

 private:
  std::vector<JsonFault> faults_;
};

// A string with escapes is copied sixteen bytes at a time between them, the
// bytes stored before they are looked at: every escape and every character,
// a four-byte one across a block's edge included, comes out whole wherever
// it falls, in values and in keys.
TEST(JsonReader, EscapesAndCharactersComeOutWholeWhereverTheyFall) {
  const struct {
    const char* text;
    const char* read;
  } pieces[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b\f\r\t)", "\b\f\r\t"},
      {R"(\u0041)", "A"},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(\u20AC)", "\xe2\x82\xac"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  PlainReader reader;
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 34; ++at) {
      // An escape first, so that the rest is read by the loop over escapes;
      // then the piece at `at`, plain bytes, and the piece again.
      const std::string padding(at, 'a');
      const std::string text = R"(\t)" + padding + piece.text + std::string(17, 'b') + piece.text + "z";
      const std::string read = "\t" + padding + piece.read + std::string(17, 'b') + piece.read + "z";
      SCOPED_TRACE(testing::Message() << testing::PrintToString(text));
      const auto array = reader.valueOf("[\"" + text + "\"]");
      ASSERT_TRUE(array);
      EXPECT_EQ((*array)[0].asString(), read);
      const auto object = reader.valueOf("{\"" + text + "\":\"" + text + "\"}");
      ASSERT_TRUE(object);
      ASSERT_EQ(object->count(), 1u);
      EXPECT_EQ(object->asDictionary().begin()->first, read);
      EXPECT_EQ((*object)[read].asString(), read);
    }
  }
}

// A fault after an escape is found wherever it falls in or past a block of
// sixteen: a bad byte of UTF-8 (a sequence cut short by the next escape
// too), a control character, an unknown escape, a broken \u, the end.
TEST(JsonReader, FaultsAfterAnEscapeAreFoundWhereverTheyFall) {
  const struct {
    std::string bad;
    JsonFault fault;
  } cases[] = {
      {"\xff", JsonFault::Unicode},
      {"\xe2\x82\\n", JsonFault::Unicode},
      {"\xed\xa0\x80", JsonFault::Unicode},
      {"\x01", JsonFault::ControlCharacter},
      {"\x1f", JsonFault::ControlCharacter},
      {R"(\x)", JsonFault::Escape},
      {R"(\u12g4)", JsonFault::Unicode},
      {R"(\uDE00)", JsonFault::Unicode},
      {R"(\uD83Dx)", JsonFault::Unicode},
  };
  FaultRecorder reader;
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 34; ++at) {
      const std::string text = "[\"\\n" + std::string(at, 'a') + c.bad + "bbb\"]";
      SCOPED_TRACE(testing::Message() << testing::PrintToString(text));
      EXPECT_EQ(reader.firstFault(text), c.fault);
    }
  }
  // Cut off after an escape, or in the plain bytes after one.
  for (std::size_t at = 0; at <= 34; ++at) {
    const std::string text = "[\"\\n" + std::string(at, 'a');
    SCOPED_TRACE(testing::Message() << testing::PrintToString(text));
    EXPECT_EQ(reader.firstFault(text), at == 0 ? JsonFault::EndOfInput : JsonFault::ControlCharacter);
    EXPECT_EQ(reader.firstFault(text + "\\"), JsonFault::Escape);
  }
  // The reader reads on after each of them.
  EXPECT_EQ(reader.firstFault(R"(["\nfine"])"), std::nullopt);
}

// Records each fault as its code and text, innermost first.
class TraceRecorder : public JsonReader {
 public:
  explicit TraceRecorder(Commas commas) : JsonReader(commas, Space::Json) {}
  std::vector<std::string> traceOf(std::string_view text) {
    trace_.clear();
    Value out;
    read(text, 8, out);
    return trace_;
  }

 protected:
  bool makeNumber(const JsonNumber&, Value& out) override {
    out = Value(0);
    return true;
  }
  void fault(JsonFault fault, const char* text, std::string_view detail) override {
    trace_.push_back(std::to_string(static_cast<unsigned>(fault)) + " " + text + std::string(detail));
  }

 private:
  std::vector<std::string> trace_;
};

// Containers inside containers are read in one loop, not a call per level,
// and a failure deep inside is still reported as the calls reported it: the
// fault, then what each level from the failing one outwards was reading (a
// level whose own bracket, comma, key or colon failed adds nothing); and
// the depth reached is where it failed.
TEST(JsonReader, FaultsAreReportedFromTheFailingLevelOutwards) {
  const struct {
    JsonReader::Commas commas;
    const char* text;
    unsigned depth;
    std::vector<std::string> trace;
  } cases[] = {
      {JsonReader::Commas::Required, R"([{"a":[1,{"b":x}]}])", 4, {"3 Unrecognised leading character", "3 Object value expected for key: b", "3 Expected value while parsing array", "3 Object value expected for key: a", "3 Expected value while parsing array"}},
      {JsonReader::Commas::Required, R"([[[[[[[[[[1]]]]]]]]]])", 9, {"7 Nested too deep", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array", "3 Expected value while parsing array"}},
      {JsonReader::Commas::Required, R"({"a":{"b":{"c":[1,2,"x\q"]}}})", 4, {"8 Illegal escape sequence '0x71'", "3 Expected value while parsing array", "3 Object value expected for key: c", "3 Object value expected for key: b", "3 Object value expected for key: a"}},
      {JsonReader::Commas::Required, R"([{"k":[1,2,]}])", 3, {"9 Trailing comma disallowed in array", "3 Object value expected for key: k", "3 Expected value while parsing array"}},
      {JsonReader::Commas::Required, R"({"a":[{"b":1,"c")", 3, {"3 Expected ':' separating key and value", "3 Expected value while parsing array", "3 Object value expected for key: a"}},
      {JsonReader::Commas::Required, R"(["a",{"b":[1,2],"c":{"d":)", 3, {"11 Unexpected end of string", "3 Object value expected for key: d", "3 Object value expected for key: c", "3 Expected value while parsing array"}},
      {JsonReader::Commas::Required, R"({"x":[1,2,3],"y":[4,5,6]])", 1, {"3 Expected ',' or '}' after object member"}},
      {JsonReader::Commas::Required, R"([{"a":1}{"b":2}])", 1, {"3 Expected ',' or ']' after array element"}},
      {JsonReader::Commas::Required, R"([[1,2],[3,4],[5,)", 2, {"11 End of input while parsing array", "3 Expected value while parsing array"}},
      {JsonReader::Commas::Optional, R"({"x":[1,2,3],"y":[4,5,6]])", 1, {"3 Object key string expected"}},
      {JsonReader::Commas::Optional, R"([{"a":1}{"b":2}])", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TraceRecorder reader(c.commas);
    EXPECT_EQ(reader.traceOf(c.text), c.trace);
    EXPECT_EQ(reader.depth(), c.depth);
  }
}

// Reads with a trace of its faults and a count of the numbers its subclass
// made: numbers as exact decimals (as the http library's reader) or as
// doubles.
class ShortFormRecorder : public JsonReader {
 public:
  ShortFormRecorder(Commas commas, Numbers numbers) : JsonReader(commas, Space::Json, numbers), numbers_(numbers) {}
  struct Outcome {
    bool read;
    std::string value;  // each node's type and text
    std::vector<std::string> trace;
    unsigned depth;
    int made;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };
  Outcome outcomeOf(std::string_view text, unsigned maxDepth) {
    trace_.clear();
    made_ = 0;
    Value out;
    const bool ok = read(text, maxDepth, out);
    return {ok, ok ? shapeOf(out) : "", trace_, depth(), made_};
  }
  static std::string shapeOf(const Value& v) {
    if (!v.isArray()) return std::string(typeName(v.type())) + ":" + v.description();
    std::string out = "(";
    for (const Value& e : v.asArray()) out += shapeOf(e) + " ";
    return out + ")";
  }

 protected:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    ++made_;
    if (numbers_ == Numbers::Made) {
      out = std::stod(std::string(number.text));
      return true;
    }
    if (number.digitsFit) return Decimal::assignFromParts(number.digits, number.scale, number.negative, out);
    const auto decimal = Decimal::fromString(number.text);
    if (decimal) out = Value(*decimal);
    return decimal.has_value();
  }
  void fault(JsonFault fault, const char* text, std::string_view detail) override {
    trace_.push_back(std::to_string(static_cast<unsigned>(fault)) + " " + text + std::string(detail));
  }

 private:
  const Numbers numbers_;
  std::vector<std::string> trace_;
  int made_ = 0;
};

// Short numbers, and arrays of a few numbers, are read at once where the
// text leaves room after them (40 bytes); near its end, or with a space
// after an array's bracket, the general loop reads them. Both give the same
// Values (the subclass asked for the same numbers), the same faults and the
// same depth: at the edges of the short form (18 and 19 digits of integer,
// 19 and 20 in all, the int64 limits, exponents, leading and trailing
// zeros, a minus alone), in runs of every length around the buffer's eight
// numbers, with something else at every place in them, a comma too many or
// too few, and the depth limit at the run's level.
TEST(JsonReader, ShortFormsReadAsTheGeneralLoopReadsThem) {
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "-7", "10", "123456789012345", "-123456789012345", "1234567890123456",
      "505874924095815681", "999999999999999999", "-999999999999999999", "9999999999999999999",
      "1000000000000000000", "123456789012345678.5", "123456789012345678.55", "12345678901234567.89",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "0.5", "-0.5", "0.05", "0.000",
      "-0.0", "1.50", "2.5", "-117.123456789012", "42.1234567890123", "1234.567890123456789", "1234.5678901234567891",
      "0.123456789012345", "0.1234567890123456", "123456789012345.5", "12345.123456789012345",
      "99999.999999999999999", "9999.999999999999999", "1.5e3", "1E5", "1.5E-3", "1e", "1.", "1.e5",
      "-", "-a", "01", "-01", "00.5", ".5", "+1", "1.5.5", "2-3", "12345678901234567890", "1.2345678901234567e1",
  };
  std::vector<std::string> texts;
  for (const std::string& n : numbers) {
    texts.push_back(n);
    texts.push_back("[" + n + "]");
    if (n.size() <= 14) texts.push_back("[" + n + "," + n + "]");
    texts.push_back("[1," + n + ",2]");
  }
  for (std::size_t count = 0; count <= 10; ++count) {
    std::string run;
    for (std::size_t i = 0; i < count; ++i) run += (i ? "," : "") + std::to_string(i + 1);
    texts.push_back("[" + run + "]");
    texts.push_back("[[" + run + "]]");
    texts.push_back("[" + run + ",]");
    texts.push_back("[" + run + (count ? "," : ""));
    texts.push_back("[" + run);
    // Something else at each place of the run.
    for (const char* other : {"\"s\"", "[3]", "{}", "true", "null", "false", "nul", "tru", "1e2", "x", "]", ","}) {
      for (std::size_t at = 0; at <= count; ++at) {
        std::string text = "[";
        for (std::size_t i = 0; i <= count; ++i)
          text += (i ? "," : "") + (i == at ? std::string(other) : std::to_string(i + 1));
        texts.push_back(text + "]");
      }
    }
  }
  for (const char* text : {"[1 2 3]", "[1 -2]", "[1,2 3]", "[1 ,2 , 3 ]", "[1\t,\n2]", "[[1,2][3,4]]",
                           "[[1,2],[3,4],[5,6,7],[8]]", "{\"a\":[1,2],\"b\":[3]}", "[[1,2],[3,4]]]"})
    texts.push_back(text);
  // Each again as an element: an array of numbers at the top is read on a
  // level in any case.
  for (std::size_t i = 0, n = texts.size(); i < n; ++i) texts.push_back("[" + texts[i] + "]");
  const auto general = [](const std::string& text) {
    // A space after each bracket, and no room after the text.
    std::string spaced;
    for (char c : text) spaced += c == '[' ? std::string("[ ") : std::string(1, c);
    return spaced;
  };
  for (const auto commas : {JsonReader::Commas::Required, JsonReader::Commas::Optional}) {
    for (const auto kind : {JsonReader::Numbers::Decimal, JsonReader::Numbers::Made}) {
      ShortFormRecorder reader(commas, kind);
      for (const std::string& text : texts) {
        ASSERT_LT(general(text).size(), 40u) << "the general loop must read it: " << text;
        for (unsigned maxDepth : {8u, 1u}) {
          SCOPED_TRACE(testing::Message() << text << " commas " << static_cast<int>(commas) << " numbers "
                                          << static_cast<int>(kind) << " depth " << maxDepth);
          const auto expected = reader.outcomeOf(general(text), maxDepth);
          EXPECT_EQ(reader.outcomeOf(text + std::string(40, ' '), maxDepth), expected);
          // In the middle of a long text too.
          const auto padded = reader.outcomeOf(text + std::string(1000, ' '), maxDepth);
          EXPECT_EQ(padded, expected);
        }
      }
    }
  }
}

// Pairs of numbers in a long document, as a map's coordinates come: each
// number is the exact decimal (or the integer) its text stands for,
// whether the pair is read at once or on a level, in a ring of many pairs.
TEST(JsonReader, CoordinatePairsAreTheNumbersTheirTextsStandFor) {
  const std::vector<std::string> numbers = {
      "-122.419415558964", "37.7749295", "0", "-0.000001", "180", "-90.5", "12.30", "1e-3",
      "123456789012345", "0.0000000000000000001", "99.99999999999999999", "1234567.123456789012"};
  std::string text = "[";
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 600; ++i) {
    const std::string& x = numbers[i % numbers.size()];
    const std::string& y = numbers[(i * 7 + 3) % numbers.size()];
    text += (i ? ",[" : "[") + x + "," + y + (i % 5 == 4 ? "," + x + "]" : "]");
    expected.push_back(x);
    expected.push_back(y);
    if (i % 5 == 4) expected.push_back(x);
  }
  text += "]";
  DecimalReader reader;
  const auto value = reader.valueOf(text);
  ASSERT_TRUE(value);
  std::size_t at = 0;
  for (const Value& pair : value->asArray()) {
    for (const Value& number : pair.asArray()) {
      ASSERT_LT(at, expected.size());
      const std::string& written = expected[at++];
      SCOPED_TRACE(written);
      const bool integer = written.find_first_of(".eE") == std::string::npos;
      EXPECT_EQ(number.isInt(), integer);
      if (integer) {
        EXPECT_EQ(number.asInt(), std::stoll(written));
      } else {
        const auto decimal = Decimal::fromString(written);
        ASSERT_TRUE(decimal);
        EXPECT_EQ(number, Value(*decimal));
      }
    }
  }
  EXPECT_EQ(at, expected.size());
}

// Strings with escapes larger than the room the reader keeps between reads
// (16 KiB), read one after the other by one reader, each beside short ones;
// some plain runs between escapes are longer than the room the reader
// keeps ahead of where it writes.
TEST(JsonReader, LongStringsWithEscapesGrowTheScratchAndLeaveItRight) {
  PlainReader reader;
  for (std::size_t length : {100, 5000, 40000, 300, 70000, 20}) {
    std::string text, read;
    for (std::size_t i = 0; read.size() < length; ++i) {
      const std::string plain = std::to_string(i) + std::string(i % 5 == 4 ? 1000 : i % 37, 'x');
      text += plain + (i % 3 ? R"(\")" : R"(\u00e9)");
      read += plain + (i % 3 ? "\"" : "\xc3\xa9");
    }
    SCOPED_TRACE(length);
    const auto value = reader.valueOf("[\"a\\tb\",\"" + text + "\",\"c\\nd\"]");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)[0].asString(), "a\tb");
    EXPECT_EQ((*value)[1].asString(), read);
    EXPECT_EQ((*value)[2].asString(), "c\nd");
  }
}

}  // namespace
}  // namespace platform
