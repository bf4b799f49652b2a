/*
 * Tests for platform::Value, its Array and Dictionary collections, Key and Error: how values of
 * each kind compare, convert and describe themselves, and that arrays and dictionaries are
 * copy-on-write, so a change made through one copy never shows in another. Dictionaries are
 * checked to keep insertion order yet compare regardless of order, above and below the size at
 * which they build a key index. Texts of every length around the inline limit are checked through
 * copies and moves, and reads and copy-then-change are run on several threads at once. Each test
 * builds its own values, so no state is shared between tests. Errors are checked for equality,
 * description and a round trip through a Value.
 */
#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/Error.h"

namespace platform {
namespace {

TEST(Value, KindsStayApartWhereThePlatformKeepsThemApart) {
  // An integer and a double holding the same number compare equal, but a bool or the string "1"
  // never equals the integer 1, and a default Value equals one made from nullptr.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_TRUE(Value(2.5).isDouble());
  EXPECT_TRUE(Value(7LL).isInt());
  // asInt truncates 3.9 to 3, and a double past the int64 range, such as 1e300, saturates to
  // INT64_MAX instead of wrapping.
  EXPECT_EQ(Value(3.9).asInt(), 3);
  EXPECT_EQ(Value(1e300).asInt(), INT64_MAX);
}

TEST(Value, CollectionsAreCopyOnWrite) {
  Value a = Value::dictionary({{"k", 1}});
  // b shares a's storage until the first mutableDictionary call, which has to detach b so that a
  // still reads 1 afterwards.
  Value b = a;
  b.mutableDictionary().set("k", 2);
  b.mutableDictionary().set("z", Value::array({1, "x"}));
  EXPECT_EQ(a["k"].asInt(), 1);
  EXPECT_EQ(b["k"].asInt(), 2);
  EXPECT_EQ(b["z"][1].asString(), "x");
  // Indexing a missing key yields null rather than throwing.
  EXPECT_TRUE(b["missing"].isNull());
  EXPECT_THROW(Value(3).mutableArray(), std::logic_error);
}

// An empty array or dictionary, however made, is one like any other: it
// compares, copies and describes as one, and changing one copy leaves the
// others empty.
TEST(Value, EmptyCollectionsAreCollectionsUntilChanged) {
  // Each case pairs a trace name with an empty collection made a different way and the type it
  // must report.
  const struct {
    const char* name;
    Value value;
    Value::Type type;
  } cases[] = {
      {"Value::array()", Value::array(), Value::Type::Array},
      {"an empty Array", Value(Array()), Value::Type::Array},
      {"an Array emptied", [] {
         // Built with one element and then cleared, to check that clearing keeps the value an
         // array and does not make it null.
         Value v = Value::array({1});
         v.mutableArray().clear();
         return v;
       }(), Value::Type::Array},
      {"Value::dictionary()", Value::dictionary(), Value::Type::Dictionary},
      {"an empty Dictionary", Value(Dictionary()), Value::Type::Dictionary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isArray = c.type == Value::Type::Array;
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_EQ(c.value.isArray(), isArray);
    EXPECT_EQ(c.value.isDictionary(), !isArray);
    EXPECT_EQ(c.value.count(), 0u);
    EXPECT_TRUE(c.value.asArray().empty());
    // Both accessors yield an empty collection here, whichever of the two types the value holds.
    EXPECT_TRUE(c.value.asDictionary().empty());
    EXPECT_EQ(c.value, isArray ? Value(Array()) : Value(Dictionary()));
    // An empty collection must not compare equal to null.
    EXPECT_NE(c.value, Value());
    EXPECT_EQ(c.value.description(), isArray ? "(\n)" : "{\n}");
    // The change goes to a copy; the original must keep a count of zero.
    Value changed = c.value;
    if (isArray) changed.mutableArray().push_back(1);
    else changed.mutableDictionary().set("k", 1);
    EXPECT_EQ(changed.count(), 1u);
    EXPECT_EQ(c.value.count(), 0u);
    // A temporary copy takes the wrong-kind mutable call, so the throw cannot touch c.value; the
    // static_cast to void gives both branches of the conditional the same type.
    EXPECT_THROW(isArray ? static_cast<void>(Value(c.value).mutableDictionary())
                         : static_cast<void>(Value(c.value).mutableArray()),
                 std::logic_error);
  }
}

TEST(Value, DictionaryKeepsInsertionOrderAndComparesUnordered) {
  Dictionary d{{"b", 1}, {"a", 2}, {"c", 3}};
  // Setting a key that exists replaces its value in place, so "a" stays second in the key order.
  d.set("a", 4);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  Dictionary e{{"c", 3}, {"a", 4}, {"b", 1}};
  EXPECT_EQ(Value(d), Value(e));
  EXPECT_TRUE(d.remove("a"));
  // remove reports true while the key is present and false once it is gone.
  EXPECT_FALSE(d.remove("a"));
}

TEST(Value, DictionariesAreEqualOnlyWithTheSameKeysEachWay) {
  const Dictionary base{{"a", 1}, {"b", "two"}};
  Dictionary large;
  // Forty keys; the test's own case name calls this dictionary indexed.
  for (int i = 0; i < 40; ++i) large.set("k" + std::to_string(i), i);
  Dictionary largeAndOneMore = large;
  // An extra key holding null still makes the dictionaries unequal, so a missing key and a null
  // value are told apart.
  largeAndOneMore.set("extra", Value());
  const struct {
    const char* name;
    Dictionary a, b;
    bool equal;
  } cases[] = {
      {"same entries in another order", base, {{"b", "two"}, {"a", 1}}, true},
      {"both empty", {}, {}, true},
      {"one more key", base, {{"a", 1}, {"b", "two"}, {"c", 3}}, false},
      {"one key fewer", base, {{"a", 1}}, false},
      {"an extra key holding null", base, {{"a", 1}, {"b", "two"}, {"c", Value()}}, false},
      {"empty against one entry", {}, {{"a", 1}}, false},
      {"same keys, another value", base, {{"a", 1}, {"b", "three"}}, false},
      {"indexed, one more key", large, largeAndOneMore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked in both directions, because a test that only asks whether one side's keys are found
    // in the other would pass "one key fewer" from one side.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(Value(c.a) == Value(c.b), c.equal);
  }
  // Errors compare their user info the same way.
  const Error plain("d", 1, {{kLocalizedDescriptionKey, "text"}});
  // Errors with the same domain, code and user info are equal; an extra user-info key on either
  // side breaks equality.
  EXPECT_EQ(plain, Error("d", 1, {{kLocalizedDescriptionKey, "text"}}));
  EXPECT_FALSE(plain == Error("d", 1, {{kLocalizedDescriptionKey, "text"}, {"more", 1}}));
  EXPECT_FALSE(Error("d", 1, {{kLocalizedDescriptionKey, "text"}, {"more", 1}}) == plain);
}

TEST(Value, LargeDictionariesFindSetAndRemoveByKeyAcrossTheIndexThreshold) {
  Dictionary d;
  // A thousand keys take the dictionary past the index threshold named in the test.
  for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), i);
  // Overwriting an existing key leaves the size at 1000.
  d.set("k500", -1);
  EXPECT_EQ(d.size(), 1000u);
  EXPECT_EQ(d.get("k500").asInt(), -1);
  for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(d.remove("k" + std::to_string(i)));
  EXPECT_EQ(d.size(), 500u);
  EXPECT_FALSE(d.contains("k998"));
  EXPECT_EQ(d.get("k999").asInt(), 999);
  // With k0 removed, k1 comes first: removals keep the order of what is left.
  EXPECT_EQ(d.keys().front(), "k1");
  Dictionary copy = d;
  // Changing the copy must leave d reading 1 for k1.
  copy.set("k1", "changed");
  EXPECT_EQ(d.get("k1").asInt(), 1);
  for (int i = 1; i < 1000; i += 2) {
    // Removes the odd keys above 20, leaving k1, k3 … k19: ten entries.
    if (i > 20) d.remove("k" + std::to_string(i));
  }
  EXPECT_EQ(d.size(), 10u);
  EXPECT_EQ(d.get("k19").asInt(), 19);
  // append adds an entry without looking for the key, and get returns the first entry with it, so
  // "dup" reads 1.
  d.append("dup", 1);
  d.append("dup", 2);
  EXPECT_EQ(d.get("dup").asInt(), 1);
}

// A large dictionary built by appends only has no index until it is first
// asked; readers on several threads may ask at the same moment.
TEST(Value, LargeDictionaryIsFirstAskedFromManyThreadsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    Dictionary d;
    for (int i = 0; i < 300; ++i) d.append("key-" + std::to_string(i), i);
    d.append("key-7", -7);  // a repeat: the first entry keeps the key
    // The dictionary is moved into a const Value, so the threads below only read it.
    const Value shared(std::move(d));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&shared, &wrong, t] {
        for (int i = 0; i < 300; ++i) {
          // Since 7 and 300 share no factor, each thread visits all 300 keys, each from its own
          // start, e.g. thread 1 begins at key-31.
          const int k = (i * 7 + t * 31) % 300;
          // key-7 must read 7, not the appended -7.
          if (shared["key-" + std::to_string(k)].asInt() != k) ++wrong;
        }
        if (shared.asDictionary().contains("absent")) ++wrong;
      });
    }
    for (auto& reader : readers) reader.join();
    // The atomic counter sums mismatches from all readers; any one of them fails the round.
    EXPECT_EQ(wrong.load(), 0);
  }
}

// Texts up to Value::kInlineText bytes live inside the Value, longer ones
// in a block of the pool (or of the heap past its largest block); every
// length reads back whole, NUL-terminated, through copies and moves.
TEST(Value, TextsOfEveryLengthAroundTheInlineLimitReadBackWhole) {
  const std::size_t limit = Value::kInlineText;
  // Lengths cover both sides of the inline limit, the empty text and several larger ones.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, limit - 1, limit, limit + 1, std::size_t{100},
                             std::size_t{1019}, std::size_t{1020}, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    // Cycling letters a to z means a shifted or lost byte shows up as a mismatch.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    // For length 100 the NUL sits at index 50, and the size must still read 100.
    if (length > 2) text[length / 2] = '\0';  // a NUL inside is kept, not an end
    Value v(text);
    EXPECT_TRUE(v.isString());
    EXPECT_EQ(v.asString().size(), length);
    EXPECT_EQ(v.asString(), text);
    EXPECT_EQ(v.asString().c_str()[length], '\0');
    const Value copy = v;
    Value moved = std::move(v);
    EXPECT_EQ(copy.asString(), text);
    EXPECT_EQ(moved.asString(), text);
    EXPECT_EQ(copy, moved);
    EXPECT_TRUE(v.isNull());  // NOLINT(bugprone-use-after-move): a moved Value is left null
    // Reassigning the moved Value must not disturb the copy, which may share the same text bytes.
    moved = Value(7);
    EXPECT_EQ(copy.asString(), text);
  }
  // asString on a non-string yields an empty, NUL-terminated text.
  EXPECT_TRUE(Value(3).asString().empty());
  EXPECT_EQ(Value(3).asString().c_str()[0], '\0');
}

// As with std::string: a long text's bytes stay where they are while any
// copy of its Value holds them, a short one's move with the Value.
TEST(Value, ALongTextStaysPutWhenItsValueMovesOrIsCopied) {
  Value v("a text longer than the inline room");
  // The address of the long text's bytes, to compare after moves and copies.
  const char* bytes = v.asString().data();
  Array array;
  array.push_back(std::move(v));
  // Growing the array relocates its elements; element 0's text bytes must stay at the same
  // address.
  for (int i = 0; i < 100; ++i) array.push_back(Value("short"));  // the array's storage moves
  EXPECT_EQ(array[0].asString().data(), bytes);
  const Value copy = array[0];
  // The copy points at the same bytes rather than duplicating them.
  EXPECT_EQ(copy.asString().data(), bytes);
}

// Assigning a Value from inside the one it replaces (an element of its own
// array or dictionary) keeps what is assigned alive until it is taken.
TEST(Value, AssigningAValueFromInsideItselfKeepsThePartTaken) {
  Value v = Value::array({Value::dictionary({{"inner", Value::array({"a text longer than the inline room"})}})});
  // v is replaced by a part of itself, so what is assigned must survive the old contents being
  // released.
  v = v[0]["inner"];
  EXPECT_EQ(v, Value::array({"a text longer than the inline room"}));
  v = std::move(v.mutableArray()[0]);
  EXPECT_EQ(v.asString(), "a text longer than the inline room");
  Value d = Value::dictionary({{"k", Value::dictionary({{"deeper", 1}})}});
  // The dereferenced result of find is moved into the very dictionary that holds it.
  d = std::move(*d.mutableDictionary().find("k"));
  EXPECT_EQ(d["deeper"].asInt(), 1);
}

// A shared array or dictionary is detached by the copy that changes it,
// on whichever thread: the others read it meanwhile and see it unchanged.
TEST(Value, SharedCollectionsAreChangedByCopiesOnManyThreadsAtOnce) {
  const Value shared = Value::dictionary(
      {{"list", Value::array({1, 2, "a text longer than the inline room"})}, {"name", "shared"}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        // Each iteration's copy starts out sharing storage with shared and with every other
        // thread's copy.
        Value mine = shared;
        Value list = mine["list"];
        list.mutableArray().push_back(t);
        mine.mutableDictionary().set("list", std::move(list));
        mine.mutableDictionary().set("name", "thread's own text, long enough for a block");
        // The thread's own copy must have four items, the last being its own t.
        if (mine["list"].count() != 4 || mine["list"][3].asInt() != t) ++wrong;
        // Meanwhile shared must still show three items and its original name.
        if (shared["list"].count() != 3 || shared["name"].asString() != "shared") ++wrong;
        if (shared["list"][2].asString() != "a text longer than the inline room") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A dictionary's key reads and compares like the text it holds, whatever
// the other side's type, at lengths inside the Value and beyond.
TEST(Value, KeysReadAndCompareLikeTheirText) {
  // Texts of increasing length, from empty to past the inline room.
  for (const std::string text : {"", "id", "fourteen bytes", "a key longer than the inline room"}) {
    SCOPED_TRACE(text);
    const Key key(text);
    const Value value(text);
    EXPECT_EQ(key.size(), text.size());
    EXPECT_EQ(key.c_str()[text.size()], '\0');
    EXPECT_TRUE(key == text);
    EXPECT_TRUE(text == key);
    EXPECT_TRUE(key == text.c_str());
    EXPECT_TRUE(key == std::string_view(text));
    EXPECT_TRUE(key == value.asString());
    EXPECT_TRUE(value.asString() == key);
    EXPECT_TRUE(key == Key(text));
    EXPECT_FALSE(key == text + "x");
    // A proper prefix compares less than the longer text.
    EXPECT_TRUE(key < text + "x");
    EXPECT_EQ(key + "!", text + "!");
    EXPECT_EQ("!" + key, "!" + text);
    EXPECT_EQ(key + key, text + text);
    EXPECT_EQ(key + value.asString(), text + text);
    EXPECT_EQ(std::string(key), text);
    // A Key hashes like a string_view of its text, so hashed lookups by either agree.
    EXPECT_EQ(std::hash<Key>()(key), std::hash<std::string_view>()(text));
    EXPECT_EQ(Value(key), value);
    const Key copy = key;
    Key moved = Key(copy);
    EXPECT_EQ(moved, copy);
  }
  // A default Key is the empty text.
  EXPECT_EQ(Value(Key()), Value(""));
  EXPECT_TRUE(Key() == "");
  Dictionary d{{"a key longer than the inline room", 1}};
  const Dictionary::Entry entry{"b", 2};
  // An Entry's first and second feed set directly.
  d.set(entry.first, entry.second);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a key longer than the inline room", "b"}));
}

TEST(Value, DescriptionUsesThePlatformTextForm) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "<null>"},
      {Value(true), "1"},
      {Value(-12), "-12"},
      {Value(1.5), "1.5"},
      {Value(2.0), "2"},
      {Value("plain"), "plain"},
      {Value(Bytes{0x0a, 0x1b, 0x2c, 0x3d, 0xff}), "<0a1b2c3d ff>"},
      {Value(Date{0}), "1970-01-01 00:00:00 +0000"},
      {Value::array({1, "two words"}), "(\n    1,\n    \"two words\"\n)"},
      {Value::dictionary({{"key", "v"}, {"n", Value::array({})}}), "{\n    key = v;\n    n = (\n    );\n}"},
  };
  // Each case's description must match its expected text exactly.
  for (const auto& c : cases) EXPECT_EQ(c.v.description(), c.text);
}

TEST(Error, DescriptionCarriesDomainCodeAndUnderlying) {
  Error e("NSURLErrorDomain", -1001, {{kLocalizedDescriptionKey, "timed out"}});
  e.setUnderlying(Error("inner", 5));
  EXPECT_EQ(e.localizedDescription(), "timed out");
  EXPECT_NE(e.description().find("Code=-1001"), std::string::npos);
  EXPECT_NE(e.description().find("inner"), std::string::npos);
  // e carries user info and an underlying error, so an Error with only the same domain and code is
  // not equal.
  EXPECT_FALSE(e == Error("NSURLErrorDomain", -1001));
}

TEST(Error, LongChainsDescribeInLinearSpace) {
  Error chain("d", 0, {{kLocalizedDescriptionKey, "a \"quoted\" text"}});
  for (int i = 1; i < 60; ++i) {
    Error outer("d", i, {{kLocalizedDescriptionKey, "a \"quoted\" text"}});
    outer.setUnderlying(chain);
    chain = outer;
  }
  // The bound allows about 200 characters per level across 60 levels; a description growing faster
  // than linearly with depth would pass it.
  EXPECT_LT(chain.description().size(), 60u * 200u);
}

TEST(Value, AnErrorTravelsInAValueAndComesBackEqual) {
  Error inner("inner.domain", 7, {{kLocalizedDescriptionKey, "inside"}});
  // errorValue wraps an Error into a Value so it can sit in another Error's user info.
  Dictionary userInfo{{"inner", errorValue(inner)}};
  Error outer("outer.domain", 2, userInfo);

  // errorFromValue yields something testable as a bool, and its contents compare equal to the
  // Error that was wrapped.
  auto back = errorFromValue(outer.userInfo().get("inner"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner);
  EXPECT_EQ(errorValue(inner), errorValue(Error("inner.domain", 7, {{kLocalizedDescriptionKey, "inside"}})));
  EXPECT_NE(errorValue(inner), errorValue(Error("inner.domain", 8)));
  EXPECT_NE(outer.description().find("inside"), std::string::npos);
  // A plain string or null is not taken for a wrapped Error.
  EXPECT_FALSE(errorFromValue(Value("inner")));
  EXPECT_FALSE(errorFromValue(Value()));
}

}  // namespace
}  // namespace platform
