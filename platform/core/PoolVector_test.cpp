/*
 * Tests PoolVector mostly through Array, and directly with an element type whose copies can be
 * told to throw. The elements are long texts held in counted blocks, so a lost, doubled or
 * dangling element shows up under the sanitizers. The tests cover growth past the pool's largest
 * block and changes in the middle checked against std::vector. They also cover an element passed
 * back into its own array, moves and swaps, copies that throw, vector-style reads, and containers
 * read from JSON text. Those containers keep their elements after their head and must survive
 * their document, changes and release on another thread.
 */
#include "platform/core/PoolVector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Value.h"

namespace platform {
namespace {

// Texts long enough to live in counted blocks, so that a lost, doubled or
// dangling element shows up under the sanitizers.
Value text(int i) { return Value("element number " + std::to_string(i) + " past the inline room"); }

// Built by push_back, so its capacity follows the growth rule of twice the size or what is needed.
// Counting up gives 0, 1, 2, 4, 8, so five elements leave room for eight and four elements fill
// their storage exactly.
Array texts(int count) {
  Array a;
  for (int i = 0; i < count; ++i) a.push_back(text(i));
  return a;
}

std::vector<std::string> contents(const Array& a) {
  std::vector<std::string> out;
  // Elements that are not strings are compared by their description, so a mismatch prints readable
  // values.
  for (const Value& v : a) out.push_back(v.isString() ? v.asString().str() : v.description());
  return out;
}

std::vector<std::string> contents(const std::vector<Value>& a) {
  // The std::vector goes through an Array first, so both sides of a comparison are rendered the
  // same way.
  return contents(Array(a.begin(), a.end()));
}

TEST(PoolVector, GrowsPastThePoolsLargestBlockKeepingItsElements) {
  Array a;
  // Three times as many elements as the pool's largest block holds, so growth carries the elements
  // from pool blocks into heap storage.
  const int count = static_cast<int>(3 * blockpool::kMaxBlock / sizeof(Value));
  for (int i = 0; i < count; ++i) {
    a.push_back(text(i));
    ASSERT_EQ(a.size(), static_cast<std::size_t>(i + 1));
    ASSERT_GE(a.capacity(), a.size());
  }
  for (int i = 0; i < count; ++i) ASSERT_EQ(a[static_cast<std::size_t>(i)], text(i));
  // shrink_to_fit moves the elements into storage sized to their count, so capacity equals size.
  a.shrink_to_fit();
  EXPECT_EQ(a.capacity(), a.size());
  EXPECT_EQ(a.back(), text(count - 1));
  // Reserving four times the count moves every element again; the front must come through intact.
  a.reserve(4 * static_cast<std::size_t>(count));
  EXPECT_EQ(a.front(), text(0));
  a.resize(2);
  EXPECT_EQ(contents(a), contents(texts(2)));
  // Growing from 2 to 4 appends two copies of 7, at indexes 2 and 3.
  a.resize(4, Value(7));
  EXPECT_EQ(a[3], Value(7));
  // Growth without a value appends default-made elements, which are null Values.
  a.resize(6);
  EXPECT_TRUE(a[5].isNull());
}

// Each change is made to an Array and to a std::vector alike: they must
// agree, whether the Array has room or must move its elements to grow.
TEST(PoolVector, ChangesInTheMiddleAgreeWithAStdVector) {
  const struct {
    const char* name;
    void (*change)(Array&);
    void (*expected)(std::vector<Value>&);
  } cases[] = {
      {"insert at the front", [](Array& a) { a.insert(a.begin(), Value(-1)); },
       [](std::vector<Value>& v) { v.insert(v.begin(), Value(-1)); }},
      {"insert in the middle", [](Array& a) { a.insert(a.begin() + 2, text(-2)); },
       [](std::vector<Value>& v) { v.insert(v.begin() + 2, text(-2)); }},
      {"insert at the end", [](Array& a) { a.insert(a.end(), Value(-3)); },
       [](std::vector<Value>& v) { v.insert(v.end(), Value(-3)); }},
      {"insert copies", [](Array& a) { a.insert(a.begin() + 1, 3, text(-4)); },
       [](std::vector<Value>& v) { v.insert(v.begin() + 1, 3, text(-4)); }},
      {"insert a range", [](Array& a) {
         const Value added[] = {Value(1), text(-5), Value("x")};
         a.insert(a.begin() + 3, std::begin(added), std::end(added));
       },
       [](std::vector<Value>& v) {
         const Value added[] = {Value(1), text(-5), Value("x")};
         v.insert(v.begin() + 3, std::begin(added), std::end(added));
       }},
      {"insert a list", [](Array& a) { a.insert(a.begin() + 4, {Value(8), Value(9)}); },
       [](std::vector<Value>& v) { v.insert(v.begin() + 4, {Value(8), Value(9)}); }},
      {"emplace in the middle", [](Array& a) { a.emplace(a.begin() + 1, "made in place, long enough for a block"); },
       [](std::vector<Value>& v) { v.emplace(v.begin() + 1, "made in place, long enough for a block"); }},
      {"erase the first", [](Array& a) { a.erase(a.begin()); },
       [](std::vector<Value>& v) { v.erase(v.begin()); }},
      {"erase in the middle", [](Array& a) { a.erase(a.begin() + 2); },
       [](std::vector<Value>& v) { v.erase(v.begin() + 2); }},
      {"erase the last", [](Array& a) { a.erase(a.end() - 1); },
       [](std::vector<Value>& v) { v.erase(v.end() - 1); }},
      {"erase a run", [](Array& a) { a.erase(a.begin() + 1, a.begin() + 4); },
       [](std::vector<Value>& v) { v.erase(v.begin() + 1, v.begin() + 4); }},
      {"erase nothing", [](Array& a) { a.erase(a.begin() + 2, a.begin() + 2); },
       [](std::vector<Value>& v) { v.erase(v.begin() + 2, v.begin() + 2); }},
      {"erase if", [](Array& a) { erase_if(a, [](const Value& e) { return e == text(1) || e == text(4); }); },
       [](std::vector<Value>& v) { std::erase_if(v, [](const Value& e) { return e == text(1) || e == text(4); }); }},
      {"pop the last", [](Array& a) { a.pop_back(); }, [](std::vector<Value>& v) { v.pop_back(); }},
      {"assign a list", [](Array& a) { a.assign({Value(1), text(2)}); },
       [](std::vector<Value>& v) { v.assign({Value(1), text(2)}); }},
  };
  for (const auto& c : cases) {
    // Five elements: with room to spare (capacity 8), and exactly full.
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ", with room"));
      Array a = texts(5);
      // shrink_to_fit takes capacity from 8 to 5, so in the full case every insert must move the
      // elements to new storage, while erasures never allocate.
      if (full) a.shrink_to_fit();
      std::vector<Value> v(a.begin(), a.end());
      c.change(a);
      c.expected(v);
      EXPECT_EQ(contents(a), contents(v));
      // Compared both as text, which gives a readable failure, and by Array equality, which checks
      // the size and then each element.
      EXPECT_EQ(a, Array(v.begin(), v.end()));
    }
  }
}

// An element passed back to its own Array is read before the storage it
// lives in moves or its neighbours shift.
TEST(PoolVector, AnElementOfItsOwnArrayIsInsertedWhole) {
  const struct {
    const char* name;
    void (*change)(Array&);
    std::vector<int> expected;  // indexes into the original elements
  } cases[] = {
      {"push_back of the first", [](Array& a) { a.push_back(a[0]); }, {0, 1, 2, 3, 0}},
      {"push_back of the last, moved", [](Array& a) { a.push_back(std::move(a[3])); }, {0, 1, 2, -1, 3}},
      {"emplace_back of the last", [](Array& a) { a.emplace_back(a.back()); }, {0, 1, 2, 3, 3}},
      {"insert of the last at the front", [](Array& a) { a.insert(a.begin(), a.back()); }, {3, 0, 1, 2, 3}},
      {"insert of the first in the middle", [](Array& a) { a.insert(a.begin() + 2, a[0]); }, {0, 1, 0, 2, 3}},
      {"insert of the whole at the middle", [](Array& a) { a.insert(a.begin() + 1, a.begin(), a.end()); },
       {0, 0, 1, 2, 3, 1, 2, 3}},
      {"resize with the first", [](Array& a) { a.resize(6, a[0]); }, {0, 1, 2, 3, 0, 0}},
      {"assign from itself", [](Array& a) { a.assign(a.begin() + 1, a.end()); }, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ", with room"));
      Array a = texts(4);
      // texts(4) ends with capacity 4, so the full case must grow on any insert, while reserve(16)
      // gives the other case room.
      if (!full) a.reserve(16);
      ASSERT_EQ(a.capacity() == a.size(), full);
      // emplace and emplace_back build the new element before storage moves or neighbours shift. A
      // range insert and assign first copy the range into a separate vector. Each argument is
      // therefore read while it is still whole.
      c.change(a);
      std::vector<Value> expected;
      // An index of -1 expects a null Value, which is what the moved-from a[3] is checked to read
      // as.
      for (int i : c.expected) expected.push_back(i < 0 ? Value() : text(i));
      EXPECT_EQ(contents(a), contents(expected));
    }
  }
}

TEST(PoolVector, AMovedFromArrayIsEmptyAndUsable) {
  Array from = texts(3);
  // The move takes the storage address and leaves `from` with size and capacity zero, so it can be
  // pushed to again.
  Array to(std::move(from));
  EXPECT_EQ(contents(to), contents(texts(3)));
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what is checked
  from.push_back(text(9));
  EXPECT_EQ(contents(from), std::vector<std::string>{text(9).asString().str()});

  Array assigned = texts(5);
  // Move assignment first takes the old five elements into a local that frees them, then takes
  // `to`'s elements.
  assigned = std::move(to);
  EXPECT_EQ(contents(assigned), contents(texts(3)));
  EXPECT_TRUE(to.empty());  // NOLINT(bugprone-use-after-move)
  to = assigned;
  EXPECT_EQ(to, assigned);

  Array& same = assigned;
  // The this != &other check skips a move from itself, so the contents stay.
  assigned = std::move(same);
  EXPECT_EQ(contents(assigned), contents(texts(3)));
  assigned = same;
  EXPECT_EQ(contents(assigned), contents(texts(3)));

  Array other = texts(1);
  // swap runs through three moves, so each array ends up with the other's elements.
  swap(assigned, other);
  EXPECT_EQ(contents(assigned), contents(texts(1)));
  EXPECT_EQ(contents(other), contents(texts(3)));
}

// An element whose copy throws on a chosen copy: a change that fails must
// leave the vector as it was, and lose nothing (the sanitizers see a leak
// or a double free).
struct Fragile {
  static inline int copiesLeft = -1;  // negative: copies never throw
  std::string name;
  explicit Fragile(std::string n) : name(std::move(n)) {}
  Fragile(const Fragile& other) : name(other.name) {
    // A count of zero throws; a positive count is used up one copy at a time.
    if (copiesLeft == 0) throw std::runtime_error("copy refused");
    if (copiesLeft > 0) --copiesLeft;
  }
  Fragile(Fragile&&) noexcept = default;
  Fragile& operator=(const Fragile& other) = default;
  Fragile& operator=(Fragile&&) noexcept = default;
  friend bool operator==(const Fragile& a, const Fragile& b) { return a.name == b.name; }
};

TEST(PoolVector, AnElementsCopyThatThrowsLeavesTheVectorAsItWas) {
  const struct {
    const char* name;
    int copiesAllowed;  // before the one that throws
    void (*change)(PoolVector<Fragile>&);
  } cases[] = {
      {"push_back", 0, [](PoolVector<Fragile>& v) { v.push_back(v[0]); }},
      {"insert in the middle", 0, [](PoolVector<Fragile>& v) { v.insert(v.begin() + 1, v[2]); }},
      {"insert copies", 1, [](PoolVector<Fragile>& v) { v.insert(v.begin() + 1, 3, v[2]); }},
      {"insert a range", 2, [](PoolVector<Fragile>& v) { v.insert(v.begin(), v.begin(), v.end()); }},
      {"resize", 1, [](PoolVector<Fragile>& v) { v.resize(9, v[1]); }},
      {"copy assignment", -1, [](PoolVector<Fragile>& v) {
         PoolVector<Fragile> other(v);
         other.push_back(Fragile("extra, long enough to allocate its text"));
         Fragile::copiesLeft = 2;
         v = other;
       }},
  };
  for (const auto& c : cases) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ", with room"));
      PoolVector<Fragile> v;
      for (int i = 0; i < 4; ++i) v.emplace_back("fragile element " + std::to_string(i) + " with a long name");
      // Four emplace_back calls leave capacity 4, so without this reserve the vector is full.
      if (!full) v.reserve(32);
      const std::vector<Fragile> before(v.begin(), v.end());
      // copiesAllowed counts the copies that succeed before the one that throws. For "insert
      // copies", one copy goes into the separate vector of added elements and the second throws
      // before `v` is touched.
      Fragile::copiesLeft = c.copiesAllowed;
      EXPECT_THROW(c.change(v), std::runtime_error);
      Fragile::copiesLeft = -1;
      EXPECT_EQ(std::vector<Fragile>(v.begin(), v.end()), before);
    }
  }
  const Fragile one("a long enough name to be allocated");
  const Fragile many[] = {one, one, one};
  Fragile::copiesLeft = 1;
  // Copying three elements from a range with one copy allowed throws on the second, and the
  // exception reaches the caller.
  EXPECT_THROW(PoolVector<Fragile>(std::begin(many), std::end(many)), std::runtime_error);
  Fragile::copiesLeft = -1;
}

TEST(PoolVector, ReadsLikeAVector) {
  const Array a{Value(1), Value("two"), Value(3.5)};
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.at(1), Value("two"));
  // at() checks the index against the size; operator[] does not.
  EXPECT_THROW(static_cast<void>(a.at(3)), std::out_of_range);
  EXPECT_EQ(*a.rbegin(), Value(3.5));
  EXPECT_EQ(std::vector<Value>(a.rbegin(), a.rend()), (std::vector<Value>{Value(3.5), Value("two"), Value(1)}));
  // Iterators are plain pointers, so data() plus size() is end().
  EXPECT_EQ(a.data() + a.size(), a.end());
  EXPECT_NE(a, Array({Value(1), Value("two")}));
  EXPECT_NE(a, Array({Value(1), Value("two"), Value(3)}));
  EXPECT_EQ(Array(2, Value("x")), Array({Value("x"), Value("x")}));
  EXPECT_EQ(Array(2), Array({Value(), Value()}));
  Array cleared = a;
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  // clear() destroys the elements but keeps their storage, so capacity stays at least 3.
  EXPECT_GE(cleared.capacity(), 3u);
}

// Arrays and dictionaries read from text keep their elements in their own
// block, whatever their size; one kept after its document goes, changed,
// and let go on another thread, behaves as any other.
TEST(PoolVector, ContainersReadFromTextOutliveTheirDocumentAtEverySize) {
  // The sizes run from one element to several hundred.
  for (const int count : {1, 2, 63, 64, 65, 300}) {
    SCOPED_TRACE(count);
    std::string items, members;
    for (int i = 0; i < count; ++i) {
      items += (i ? "," : "") + ("\"" + text(i).asString().str() + "\"");
      members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "," + std::to_string(-i) + "]";
    }
    Value array, dictionary;
    {
      // The document lives only in this scope; the array and dictionary taken from it must stay
      // readable after it goes.
      const auto document = jsonDecode("{\"items\":[" + items + "],\"members\":{" + members + "}}");
      ASSERT_TRUE(document);
      array = (*document)["items"];
      dictionary = (*document)["members"];
    }
    // Copies taken before the changes below; they must keep the contents as read.
    Value readArray = array, readDictionary = dictionary;
    ASSERT_EQ(array.count(), static_cast<std::size_t>(count));
    EXPECT_EQ(contents(array.asArray()), contents(texts(count)));
    EXPECT_EQ(dictionary["k0"], Value::array({0, 0}));
    EXPECT_EQ(dictionary["k" + std::to_string(count - 1)][1], Value(-(count - 1)));

    // Changing through mutableArray and mutableDictionary must not reach the copies taken above,
    // as the checks that follow show.
    array.mutableArray().insert(array.mutableArray().begin(), text(-1));
    array.mutableArray().erase(array.mutableArray().end() - 1);
    dictionary.mutableDictionary().set("k0", "changed");
    dictionary.mutableDictionary().set("new", 1);
    EXPECT_EQ(array[0], text(-1));
    // One element inserted and one erased, so the count is unchanged.
    EXPECT_EQ(array.count(), static_cast<std::size_t>(count));
    EXPECT_EQ(dictionary["k0"], Value("changed"));
    EXPECT_EQ(readArray[0], text(0));
    EXPECT_EQ(readDictionary["k0"], Value::array({0, 0}));
    EXPECT_FALSE(readDictionary.asDictionary().contains("new"));

    // The copies move into another thread and are let go there, so their storage is freed on a
    // thread other than the one that read the text.
    std::thread([taken = std::move(readArray), kept = std::move(readDictionary)]() mutable {
      EXPECT_EQ(taken.asArray().back(), text(static_cast<int>(taken.count()) - 1));
      EXPECT_EQ(kept.count(), taken.count());
      taken = Value();
      kept = Value();
    }).join();
  }
}

}  // namespace
}  // namespace platform
