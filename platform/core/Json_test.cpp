#include "platform/core/Json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/BlockPool.h"

namespace platform {
namespace {

TEST(Json, DecodeKeepsKindsApartAndMembersInOrder) {
  auto v = jsonDecode(R"({"z":1,"a":1.0,"m":true,"n":null,"s":"x\u00e9","big":18446744073709551615,"neg":-9223372036854775808,"arr":[2.5,false]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asDictionary().keys(), (std::vector<std::string>{"z", "a", "m", "n", "s", "big", "neg", "arr"}));
  EXPECT_TRUE((*v)["z"].isInt());
  EXPECT_TRUE((*v)["a"].isDouble());
  EXPECT_TRUE((*v)["m"].isBool());
  EXPECT_TRUE((*v)["n"].isNull());
  EXPECT_EQ((*v)["s"].asString(), "x\xc3\xa9");
  EXPECT_TRUE((*v)["big"].isDouble());
  EXPECT_EQ((*v)["big"].asDouble(), 18446744073709551615.0);
  EXPECT_EQ((*v)["neg"].asInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*v)["arr"][0].isDouble());
  EXPECT_TRUE((*v)["arr"][1].isBool());
}

TEST(Json, RoundTripKeepsIntDoubleBoolAndOrder) {
  Value v = Value::dictionary({{"b", 2},
                               {"a", 2.0},
                               {"c", true},
                               {"d", Value::array({0, -0.5, 1e300, Value(), "q\"\n"})},
                               {"e", Value::dictionary({{"y", 1}, {"x", 0.1}})}});
  auto text = jsonEncode(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"b":2,"a":2.0,"c":true,"d":[0,-0.5,1e+300,null,"q\"\n"],"e":{"y":1,"x":0.1}})");
  auto back = jsonDecode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(back->asDictionary().keys(), v.asDictionary().keys());
  EXPECT_TRUE((*back)["b"].isInt());
  EXPECT_TRUE((*back)["a"].isDouble());
  EXPECT_TRUE((*back)["c"].isBool());
  EXPECT_EQ((*back)["e"].asDictionary().keys(), (std::vector<std::string>{"y", "x"}));
}

// Keys and strings on both sides of the length kept inside a Value, plain
// and with escapes (read through the reader's scratch), come back whole.
TEST(Json, KeysAndStringsOfEveryLengthRoundTrip) {
  Value v;
  for (std::size_t length : {0, 1, 13, 14, 15, 16, 40, 1100}) {
    std::string plain(length, 'k');
    std::string escaped = plain;
    if (length > 0) escaped[length / 2] = '"';
    if (length > 1) escaped[length - 1] = '\n';
    v.mutableDictionary().set(plain, escaped);
    v.mutableDictionary().set(escaped + "!", plain);
  }
  const auto text = jsonEncode(v);
  ASSERT_TRUE(text);
  const auto back = jsonDecode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(back->asDictionary().keys(), v.asDictionary().keys());
}

TEST(Json, FragmentsNeedTheOption) {
  for (const char* text : {"\"s\"", "12", "1.5", "true", "null"}) {
    const auto refused = jsonDecode(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().domain(), kCocoaErrorDomain);
    EXPECT_EQ(refused.error().code(), kJsonErrorCode);
    EXPECT_TRUE(jsonDecode(text, JsonRead::AllowFragments)) << text;
  }
  EXPECT_EQ(*jsonDecode("12", JsonRead::AllowFragments), Value(12));
  EXPECT_FALSE(jsonEncode(Value("s")));
  EXPECT_EQ(*jsonEncode(Value("s"), JsonWrite::AllowFragments), "\"s\"");
}

TEST(Json, MalformedTextFailsWithAnError) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "{'a':1}", "[\"\xff\"]", "[1e400]", "[\"\\ud800\"]"}) {
    const auto decoded = jsonDecode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().code(), kJsonErrorCode) << text;
    EXPECT_FALSE(decoded.error().userInfo().get(kDebugDescriptionKey).asString().empty()) << text;
  }
}

// Strings' UTF-8 is checked as they are read, sixteen bytes at a time, and
// the rest of the text only once a read failed: a bad byte anywhere, on
// either side of a block's edge, in a key or a value or outside strings, is
// reported as text that is not UTF-8.
TEST(Json, TextThatIsNotUtf8IsToldApartWhereverItsBadByteFalls) {
  const std::string bad[] = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"};
  for (const std::string& b : bad) {
    for (std::size_t at : {0, 1, 14, 15, 16, 17, 31}) {
      const std::string plain(at, 'a');
      for (const std::string& text : {"[\"" + plain + b + "\"]", "{\"" + plain + b + "\":1}",
                                      "[\"" + plain + b + "\\n\"]", "[1," + plain.substr(0, 1) + b + "]",
                                      "[\"" + plain + "\"]" + b}) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(text));
        const auto decoded = jsonDecode(text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().userInfo().get(kDebugDescriptionKey), Value("JSON text is not valid UTF-8"));
      }
    }
    const std::string multibyte = "[\"" + std::string(15, 'a') + "\xe2\x82\xac\xf0\x9f\x98\x80\"]";
    EXPECT_EQ(jsonDecode(multibyte).value_or(Value())[0].asString().size(), 22u);
  }
}

TEST(Json, StandardSyntaxOnly) {
  for (const char* text : {"[1 2]", "[truefalse]", "{\"a\":1 \"b\":2}", "[\v1]", "[\f1]", "[01]", "[.5]", "[+1]",
                           "[\"\\x\"]", "[\"\x01\"]", "[\"a\"]\v", "[1]x", "1 2"}) {
    EXPECT_FALSE(jsonDecode(text, JsonRead::AllowFragments)) << text;
  }
  EXPECT_EQ(jsonDecode("\xEF\xBB\xBF [1]\r\n").value_or(Value()), Value::array({1}));
  EXPECT_FALSE(jsonDecode(std::string("[1]\0", 4)));
  const auto numbers = jsonDecode("[-0, -9223372036854775808, 9223372036854775808, 1e-400, -0.0]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].isInt());
  EXPECT_TRUE((*numbers)[1].isInt());
  EXPECT_EQ((*numbers)[1].asInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*numbers)[2].isDouble());
  EXPECT_EQ((*numbers)[3], Value(0.0));
  EXPECT_TRUE(std::signbit((*numbers)[4].asDouble()));
}

TEST(Json, DoublesKeepAFractionOrAnExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},       {-0.0, "-0.0"},          {1e14, "100000000000000.0"},  {1e15, "1e+15"},
      {1e16, "1e+16"},    {123.456, "123.456"},    {123456789012345.6, "123456789012345.6"},
      {1e-4, "0.0001"},   {1e-5, "1e-05"},         {1.5e-7, "1.5e-07"},  {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEncode(Value(c.value), JsonWrite::AllowFragments).value_or(""), c.text);
    EXPECT_EQ(jsonDecode(c.text, JsonRead::AllowFragments).value_or(Value()), Value(c.value)) << c.text;
  }
}

TEST(Json, DepthIsLimited) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(jsonDecode(nested(kJsonDefaultMaxDepth)));
  const auto tooDeep = jsonDecode(nested(kJsonDefaultMaxDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().userInfo().get(kDebugDescriptionKey).asString().find("deeper"), std::string::npos);
  // Far deeper than any stack could recurse: still a plain failure.
  EXPECT_FALSE(jsonDecode(std::string(1'000'000, '[')));
  EXPECT_FALSE(jsonDecode("[[[1]]]", JsonReadOptions(JsonRead::Default, 2)));

  Value deep = Value::array();
  for (int i = 0; i < 3; ++i) deep = Value::array({deep});
  EXPECT_TRUE(jsonEncode(deep, JsonWriteOptions(JsonWrite::Compact, 4)));
  EXPECT_FALSE(jsonEncode(deep, JsonWriteOptions(JsonWrite::Compact, 3)));
}

TEST(Json, EncodeRefusesWhatJsonCannotHold) {
  const Value cases[] = {
      Value::array({std::nan("")}),
      Value::array({std::numeric_limits<double>::infinity()}),
      Value::array({Bytes{1, 2}}),
      Value::array({Date{0}}),
      Value::dictionary({{"o", Value(std::make_shared<Object>())}}),
      Value::array({std::string("\xc3")}),
  };
  for (const Value& v : cases) {
    const auto refused = jsonEncode(v);
    ASSERT_FALSE(refused) << v.description();
    EXPECT_EQ(refused.error().domain(), kCocoaErrorDomain);
    EXPECT_EQ(refused.error().code(), kJsonErrorCode);
  }
}

// Stands in JSON for whatever value it is given; may be pointed at itself.
class StandIn : public Object, public JsonRepresentable {
 public:
  explicit StandIn(Value value = {}) : value_(std::move(value)) {}
  Value jsonValue() const override { return value_; }
  Value value_;
};

TEST(Json, RepresentableObjectIsWrittenAsItsStandIn) {
  auto inner = std::make_shared<StandIn>(Value::array({1, "x"}));
  auto outer = std::make_shared<StandIn>(Value::dictionary({{"a", Value(inner)}, {"b", true}}));
  EXPECT_EQ(*jsonEncode(Value(outer)), R"({"a":[1,"x"],"b":true})");
  EXPECT_EQ(*jsonEncode(Value::array({Value(outer)})), R"([{"a":[1,"x"],"b":true}])");

  // At the top an object counts as the kind it stands for.
  auto scalar = std::make_shared<StandIn>(Value("s"));
  EXPECT_FALSE(jsonEncode(Value(scalar)));
  EXPECT_EQ(*jsonEncode(Value(scalar), JsonWrite::AllowFragments), "\"s\"");
  EXPECT_EQ(*jsonEncode(Value::array({Value(scalar)})), R"(["s"])");
}

TEST(Json, StandInLeadingBackToItselfMeetsTheDepthLimit) {
  auto holder = std::make_shared<StandIn>();
  holder->value_ = Value::dictionary({{"self", Value(holder)}});
  auto loop = std::make_shared<StandIn>();
  loop->value_ = Value(loop);
  for (const auto& cycle : {holder, loop}) {
    const auto refused = jsonEncode(Value(cycle));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code(), kJsonErrorCode);
      EXPECT_NE(refused.error().userInfo().get(kDebugDescriptionKey).asString().find("deeper"), std::string::npos);
    }
    cycle->value_ = Value();  // breaks the reference cycle
  }
}

TEST(Json, PrettyAndSortedOutput) {
  Value v = Value::dictionary({{"b", 1}, {"a", Value::array({true})}});
  EXPECT_EQ(*jsonEncode(v, JsonWrite::SortedKeys), R"({"a":[true],"b":1})");
  EXPECT_EQ(*jsonEncode(v, JsonWrite::Pretty | JsonWrite::SortedKeys), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
}

TEST(Json, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto v = jsonDecode(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asDictionary().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*v)["a"].asInt(), 3);
}

// Objects small enough to be checked pair by pair and large enough to be
// checked through a table of their keys alike: a repeated key keeps its
// first place and its last value.
// Keys short enough to sit in their Key and longer ones; an object of two
// members whose keys are one.
TEST(Json, RepeatedKeyInObjectsOfEverySize) {
  for (const std::string k : {"k", "a key longer than the inline room, k"}) {
    for (int members : {1, 2, 16, 17, 64, 1000}) {
      for (int repeated : {0, members / 2, members - 1}) {
        SCOPED_TRACE(testing::Message() << members << " members, " << k << repeated << " again");
        std::string text = "{";
        for (int i = 0; i < members; ++i) text += "\"" + k + std::to_string(i) + "\":" + std::to_string(i) + ",";
        text += "\"" + k + std::to_string(repeated) + "\":\"last\"}";
        const auto v = jsonDecode(text);
        ASSERT_TRUE(v);
        const auto keys = v->asDictionary().keys();
        ASSERT_EQ(keys.size(), static_cast<std::size_t>(members));
        for (int i = 0; i < members; ++i) EXPECT_EQ(keys[static_cast<std::size_t>(i)], k + std::to_string(i));
        EXPECT_EQ((*v)[k + std::to_string(repeated)], Value("last"));
      }
    }
  }
  // Two members whose keys differ only past the first bytes, or in length.
  for (const char* text : {R"({"level":1,"levem":2})", R"({"a key longer than the inline room 1":1,)"
                                                        R"("a key longer than the inline room 2":2})",
                           R"({"ab":1,"abc":2})"}) {
    SCOPED_TRACE(text);
    const auto v = jsonDecode(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->count(), 2u);
  }
}


// Small arrays and objects read from text keep their elements in their own
// block; changing one (alone or shared, growing it past what it was read
// with, past the size at which a dictionary keeps an index) works as on any
// other, and leaves every other copy as it was read.
TEST(Json, ContainersReadFromTextChangeLikeAnyOther) {
  std::string members;
  for (int i = 0; i < 20; ++i) members += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  const std::string text = R"({"pair":[1,"two"],"small":{"a":1,"b":[true]},"twenty":{)" + members + "}}";
  const auto document = jsonDecode(text);
  ASSERT_TRUE(document);
  const Value read = *document;

  Value pair = read["pair"];
  for (int i = 0; i < 100; ++i) pair.mutableArray().push_back(i);
  pair.mutableArray()[0] = "first";
  EXPECT_EQ(pair.count(), 102u);
  EXPECT_EQ(pair[1], Value("two"));
  EXPECT_EQ(pair[101], Value(99));
  EXPECT_EQ(read["pair"], Value::array({1, "two"}));

  Value small = read["small"];
  for (int i = 0; i < 40; ++i) small.mutableDictionary().set("n" + std::to_string(i), i);
  EXPECT_TRUE(small.mutableDictionary().remove("a"));
  EXPECT_EQ(small.count(), 41u);
  EXPECT_EQ(small["n39"], Value(39));
  EXPECT_EQ(small["b"], Value::array({true}));
  EXPECT_EQ(read["small"], Value::dictionary({{"a", 1}, {"b", Value::array({true})}}));

  // Looked up (which makes its index), then changed alone: the only holder
  // of what was read.
  Value twenty = (*jsonDecode(text))["twenty"];
  EXPECT_EQ(twenty["k17"], Value(17));
  twenty.mutableDictionary().set("k17", "changed");
  twenty.mutableDictionary().set("k20", 20);
  EXPECT_EQ(twenty["k17"], Value("changed"));
  EXPECT_EQ(twenty["k20"], Value(20));
  EXPECT_EQ(twenty.count(), 21u);
  EXPECT_EQ(read["twenty"]["k17"], Value(17));
  EXPECT_EQ(jsonEncode(read).value_or(""), text);
}

// A dictionary read from text, small enough to keep its members in its own
// block and large enough to make an index on its first look-up, is first
// asked on several threads at once, and its last copy let go on one of them.
TEST(Json, AReadDictionaryIsFirstAskedFromManyThreadsAtOnce) {
  std::string text = "{";
  for (int i = 0; i < 24; ++i) text += (i ? ",\"key-" : "\"key-") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (int round = 0; round < 20; ++round) {
    auto document = jsonDecode(text);
    ASSERT_TRUE(document);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([copy = *document, &wrong, t]() mutable {
        for (int i = 0; i < 24; ++i) {
          const int k = (i * 7 + t * 5) % 24;
          if (copy["key-" + std::to_string(k)].asInt() != k) ++wrong;
        }
        if (copy.asDictionary().contains("absent")) ++wrong;
        copy = Value();
      });
    }
    document = Value();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A tree owns its storage node by node: a subtree kept after the rest of its
// document is dropped stays whole while other documents take the freed
// blocks, and may be dropped on another thread.
TEST(Json, ASubtreeKeptOutlivesItsDocument) {
  const std::string text =
      R"({"items":[{"name":"a name longer than the inline room of a string","tags":["x","y"],"size":1.5}],)"
      R"("more":[[1,2],[3,4]]})";
  Value kept;
  {
    const auto document = jsonDecode(text);
    ASSERT_TRUE(document);
    kept = (*document)["items"][0];
  }
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(jsonDecode(text));
  EXPECT_EQ(kept["name"], Value("a name longer than the inline room of a string"));
  EXPECT_EQ(kept["tags"], Value::array({"x", "y"}));
  EXPECT_EQ(kept["size"], Value(1.5));
  std::thread([taken = std::move(kept)]() mutable {
    EXPECT_EQ(taken["tags"].count(), 2u);
    taken = Value();
  }).join();
}

// Blocks of every size the pool serves that are taken and not back.
std::size_t poolBlocksTaken() {
  std::size_t taken = 0;
  for (std::size_t size = 16; size <= blockpool::kMaxBlock; size += 16) taken += blockpool::blocksTaken(size);
  return taken;
}

// `levels` of objects and arrays in turn, each object with a long text, and
// every fifth level an array of 40 small containers beside the way down
// (more than a free takes in one go without a nested call).
std::string deepAndWide(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    if (i % 2) {
      text += "[";
      if (i % 5 == 0) {
        for (int j = 0; j < 40; ++j) text += j % 2 ? "[1,{\"k\":[2]}]," : "{\"a\":[3,4]},";
      }
    } else {
      text += R"({"level":)" + std::to_string(i) + R"(,"note":"a text longer than the inline room","child":)";
    }
  }
  text += "0";
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  return text;
}

// A tree is freed from its root down in a loop, not a call per level: every
// block of a deep and wide tree comes back, a part kept from it (deep
// itself) and a part shared with another Value stay whole, and the kept part
// is freed on another thread.
TEST(Json, ADeepTreeIsFreedWholeAndAKeptPartOutlivesIt) {
  const std::string text = deepAndWide(1500);
  const JsonReadOptions options(JsonRead::Default, 2000);
  const std::size_t before = poolBlocksTaken();
  {
    const auto document = jsonDecode(text, options);
    ASSERT_TRUE(document);
  }
  EXPECT_EQ(poolBlocksTaken(), before);
  Value kept;
  Value shared;
  {
    const auto document = jsonDecode(text, options);
    ASSERT_TRUE(document);
    const Value* at = &*document;
    for (int i = 0; i < 700; ++i) at = at->isArray() ? &(*at)[at->count() - 1] : &(*at)["child"];
    kept = *at;
    shared = (*document)["child"][0]["child"][0]["child"][0];
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(jsonDecode(text, options));
  // The kept part is the text from level 700's object to its close.
  const std::size_t start = text.find(R"({"level":700,)");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(jsonEncode(kept, JsonWriteOptions(JsonWrite::Compact, 2000)).value_or(""),
            text.substr(start, text.size() - 700 - start));
  EXPECT_EQ(shared, Value::dictionary({{"a", Value::array({3, 4})}}));
  std::thread([taken = std::move(kept)]() mutable { taken = Value(); }).join();
  shared = Value();
  EXPECT_EQ(poolBlocksTaken(), before);
}

}  // namespace
}  // namespace platform
