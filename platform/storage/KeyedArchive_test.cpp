/*
 * Checks KeyedArchive against archives built two ways: by archive() for round trips, and by
 * HandArchive, which writes the object table entry by entry so that a test can place a bad
 * reference, a foreign class or a cycle exactly where it wants. The readable cases compare the
 * Value read back with the expected one. The damaged cases run one table, and each case must fail
 * with kCocoaErrorDomain and kDataFormatErrorCode and a debug description that contains the case's
 * reason phrase. The last test covers what archive() refuses to write.
 */
#include "platform/storage/KeyedArchive.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/storage/PropertyListInternal.h"

namespace platform {
namespace {

// The form these tests use for a reference to object `index` of the table; bytes() passes
// UidForm::Uid to the writer for such dictionaries.
Value uid(std::uint64_t index) { return Value::dictionary({{plist_detail::kUidKey, Value(index)}}); }

// An archive written object by object, so that a test can damage it.
struct HandArchive {
  // Index 0 holds the archive's null object, so uid(0) refers to it and the first real object gets
  // index 1.
  Array objects{Value("$null")};
  // Tests overwrite these two entries to build the other-archiver and other-version cases.
  Dictionary top{{"$version", 100000}, {"$archiver", "NSKeyedArchiver"}};

  // Returns the new object's index; every call adds a new entry, even for a value already in the
  // table.
  std::uint64_t add(Value object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  }
  // Each call adds a new class description whose class list holds just `name`, and returns a
  // reference to it.
  Value classNamed(std::string_view name) {
    return uid(add(Value::dictionary({{"$classname", Value(name)}, {"$classes", Value::array({Value(name)})}})));
  }
  // `keys` and `values` should be references; nothing checks that their counts match, which lets a
  // case build a dictionary whose keys and objects do not pair up.
  Value dictionary(Array keys, Array values, std::string_view className = "NSDictionary") {
    return Value::dictionary({{"NS.keys", Value(std::move(keys))},
                              {"NS.objects", Value(std::move(values))},
                              {"$class", classNamed(className)}});
  }
  // Works on a copy of `top`, and fills in "$top" and "$objects" only when a case has not set them
  // itself (as "no root" does). Objects are copied when this runs, and the argument is evaluated
  // first, so objects added inside the call's own argument are included.
  Bytes bytes(const Value& root) {
    Dictionary whole = top;
    if (!whole.contains("$top")) whole.set("$top", Value::dictionary({{"root", root}}));
    if (!whole.contains("$objects")) whole.set("$objects", Value(objects));
    return plist_detail::writeBinary(Value(std::move(whole)), plist_detail::UidForm::Uid);
  }
};

// Covers every kind a Value can hold, with edge values: the same text twice, empty text,
// multi-byte UTF-8, the int64 extremes, a fractional date and empty nested containers.
TEST(KeyedArchiveTest, EveryKindSurvivesARoundTrip) {
  const Value root = Value::dictionary({
      {"t", "event"},
      {"same text twice", "event"},
      {"empty", ""},
      {"utf8", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"null", Value()},
      {"ints", Value::array({0, -1, 255, 70000, INT64_MAX, INT64_MIN})},
      {"real", 0.25},
      {"yes", true},
      {"data", Bytes{0, 1, 0xff}},
      {"date", Date::fromSeconds(1'400'000'000.5)},
      {"nested", Value::dictionary({{"list", Value::array({Value::dictionary(), Value::array(), Value()})}})},
  });
  auto bytes = KeyedArchive::archive(root);
  ASSERT_TRUE(bytes) << bytes.error().description();
  auto back = KeyedArchive::unarchive(*bytes);
  ASSERT_TRUE(back) << back.error().description();
  // Checks the key order on its own, apart from the equality below.
  EXPECT_EQ(back->asDictionary().keys(), root.asDictionary().keys());
  EXPECT_EQ(*back, root);
  EXPECT_TRUE((*back)["null"].isNull());
}

// Classes that archive() never writes (mutable ones, boxed NS.string and NS.data, NSNull) must
// each read back as the plain Value shown in the expectation.
TEST(KeyedArchiveTest, ReadsStringDataAndNullObjectsAndMutableClasses) {
  HandArchive a;
  const Value key = uid(a.add("k"));
  const Value text =
      uid(a.add(Value::dictionary({{"NS.string", "boxed"}, {"$class", a.classNamed("NSMutableString")}})));
  const Value data = uid(a.add(Value::dictionary({{"NS.data", Bytes{7}}, {"$class", a.classNamed("NSMutableData")}})));
  const Value null = uid(a.add(Value::dictionary({{"$class", a.classNamed("NSNull")}})));
  const Value list = uid(a.add(Value::dictionary(
      {{"NS.objects", Value::array({text, data, null})}, {"$class", a.classNamed("NSMutableArray")}})));
  const Value root = uid(a.add(a.dictionary({key}, {list}, "NSMutableDictionary")));
  auto back = KeyedArchive::unarchive(a.bytes(root));
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, Value::dictionary({{"k", Value::array({"boxed", Bytes{7}, Value()})}}));
}

TEST(KeyedArchiveTest, ASharedObjectIsReadOnce) {
  // Twenty levels of arrays that each refer to the level below twice would
  // be a million leaves if every reference were read anew.
  HandArchive a;
  Value below = uid(a.add("leaf"));
  for (int level = 0; level < 20; ++level) {
    // Each level's array refers twice to the level below, so the table grows by only two entries
    // per level: the array and its class.
    below = uid(
        a.add(Value::dictionary({{"NS.objects", Value::array({below, below})}, {"$class", a.classNamed("NSArray")}})));
  }
  auto back = KeyedArchive::unarchive(a.bytes(below));
  ASSERT_TRUE(back) << back.error().description();
  Value v = *back;
  // Takes the second reference at every level to reach the leaf.
  for (int level = 0; level < 20; ++level) v = v[std::size_t{1}];
  EXPECT_EQ(v, Value("leaf"));
}

// Each case builds its bytes on a fresh HandArchive; `reason` must be a substring of the error's
// debug description.
TEST(KeyedArchiveTest, DamagedArchivesAreRefused) {
  struct Case {
    const char* name;
    const char* reason;
    std::function<Bytes(HandArchive&)> make;
  };
  const Case cases[] = {
      {"not a property list", "property list",
       [](HandArchive&) {
         return Bytes{'n', 'o', 'p', 'e'};
       }},
      {"top is an array", "top object",
       [](HandArchive&) { return plist_detail::writeBinary(Value::array({1}), plist_detail::UidForm::Uid); }},
      {"another archiver", "keyed archiver",
       [](HandArchive& a) {
         a.top.set("$archiver", "SomethingElse");
         return a.bytes(uid(a.add("x")));
       }},
      {"another version", "version",
       [](HandArchive& a) {
         a.top.set("$version", 99999);
         return a.bytes(uid(a.add("x")));
       }},
      {"object table without its null object", "null object",
       [](HandArchive& a) {
         // Root uid(0) then refers to an ordinary string where the null object belongs.
         a.objects[0] = Value("x");
         return a.bytes(uid(0));
       }},
      {"no root", "no root",
       [](HandArchive& a) {
         // "$top" is set by hand, so bytes() leaves it alone and no "root" entry exists.
         a.top.set("$top", Value::dictionary({{"other", uid(0)}}));
         return a.bytes(uid(0));
       }},
      {"root out of range", "out of range", [](HandArchive& a) { return a.bytes(uid(a.objects.size())); }},
      {"root is a number, not a reference", "expected an object reference",
       [](HandArchive& a) { return a.bytes(Value(1)); }},
      {"value out of range", "out of range",
       [](HandArchive& a) { return a.bytes(uid(a.add(a.dictionary({uid(a.add("k"))}, {uid(9999)})))); }},
      {"dictionary that contains itself", "contains itself",
       [](HandArchive& a) {
         const Value key = uid(a.add("k"));
         const Value cls = a.classNamed("NSDictionary");
         // The index the next add() will take, so the dictionary's only value refers to the
         // dictionary itself.
         const auto self = a.objects.size();
         a.add(Value::dictionary(
             {{"NS.keys", Value::array({key})}, {"NS.objects", Value::array({uid(self)})}, {"$class", cls}}));
         return a.bytes(uid(self));
       }},
      {"two arrays that contain each other", "contains itself",
       [](HandArchive& a) {
         const Value cls = a.classNamed("NSArray");
         const auto first = a.objects.size();
         // Objects `first` and `first + 1` refer to each other, a cycle of two.
         a.add(Value::dictionary({{"NS.objects", Value::array({uid(first + 1)})}, {"$class", cls}}));
         a.add(Value::dictionary({{"NS.objects", Value::array({uid(first)})}, {"$class", cls}}));
         return a.bytes(uid(first));
       }},
      {"unsupported class", "unsupported class 'NSURL'",
       [](HandArchive& a) {
         return a.bytes(uid(a.add(Value::dictionary({{"NS.relative", "x"}, {"$class", a.classNamed("NSURL")}}))));
       }},
      {"class reference out of range", "class reference out of range",
       [](HandArchive& a) {
         // 500 lies beyond the table, which holds only a few entries here.
         return a.bytes(uid(a.add(Value::dictionary({{"NS.string", "x"}, {"$class", uid(500)}}))));
       }},
      {"class without a name", "class without a name",
       [](HandArchive& a) {
         // The class description has a class list but no "$classname".
         const Value cls = uid(a.add(Value::dictionary({{"$classes", Value::array({"NSString"})}})));
         return a.bytes(uid(a.add(Value::dictionary({{"NS.string", "x"}, {"$class", cls}}))));
       }},
      {"object without a class", "without a class",
       [](HandArchive& a) {
         return a.bytes(uid(a.add(Value::dictionary({{"NS.string", "x"}}))));
       }},
      {"string object without text", "without its text",
       [](HandArchive& a) {
         // NS.string holds a number instead of text.
         return a.bytes(uid(a.add(Value::dictionary({{"NS.string", 5}, {"$class", a.classNamed("NSString")}}))));
       }},
      {"key that is not text", "key is not text",
       [](HandArchive& a) { return a.bytes(uid(a.add(a.dictionary({uid(a.add(5))}, {uid(a.add("v"))})))); }},
      {"keys and objects of different counts", "do not pair up",
       [](HandArchive& a) { return a.bytes(uid(a.add(a.dictionary({uid(a.add("k"))}, {})))); }},
      {"plain array in the object table", "unexpected array",
       [](HandArchive& a) { return a.bytes(uid(a.add(Value::array({1})))); }},
      {"nested deeper than the limit", "nested too deeply",
       [](HandArchive& a) {
         const Value cls = a.classNamed("NSArray");
         Value below = uid(0);
         // Runs kMaxDepth + 2 times, 258 arrays each wrapping the one before, with the null object
         // at the bottom, two levels past the limit.
         for (int level = 0; level <= KeyedArchive::kMaxDepth + 1; ++level) {
           below = uid(a.add(Value::dictionary({{"NS.objects", Value::array({below})}, {"$class", cls}})));
         }
         return a.bytes(below);
       }},
  };
  for (const auto& c : cases) {
    HandArchive archive;
    auto back = KeyedArchive::unarchive(c.make(archive));
    // If the archive reads anyway, the message shows what it read as.
    ASSERT_FALSE(back) << c.name << " read as " << back->description();
    // The reason is looked up under kDebugDescriptionKey in the error's user info.
    const std::string& why = back.error().userInfo().get(kDebugDescriptionKey).asString();
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(back.error().domain(), kCocoaErrorDomain) << c.name;
    EXPECT_EQ(back.error().code(), kDataFormatErrorCode) << c.name;
  }
}

TEST(KeyedArchiveTest, WritingRefusesObjectsAndDepthBeyondTheLimit) {
  struct Thing final : Object {};
  // A Value holding a platform Object subclass has no archived form.
  EXPECT_FALSE(KeyedArchive::archive(Value::dictionary({{"o", Value(std::make_shared<Thing>())}})));
  Value deep = Value::array();
  // Wraps the empty array kMaxDepth + 2 times, so the nesting exceeds the limit.
  for (int level = 0; level <= KeyedArchive::kMaxDepth + 1; ++level) deep = Value::array({deep});
  EXPECT_FALSE(KeyedArchive::archive(deep));
}

}  // namespace
}  // namespace platform
