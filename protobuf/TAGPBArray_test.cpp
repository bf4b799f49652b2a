/*
 * Tests for TAGPBArray and TAGPBMutableArray through their public interface only: named exceptions
 * on misuse, growth steps, inline and block storage of scalar and object elements, equality and
 * hashing, copy semantics, description text, mutation checks during enumeration, delegate
 * notification and boxing of numbers. Each test builds its own arrays, so no test depends on
 * another's order or state.
 */
#include "protobuf/TAGPBArray.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/core/Decimal.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBDescriptor.h"
#include "protobuf/TAGPBScalarOps.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBTestSupport.h"

namespace fv {
namespace {

using platform::Value;
using pbtest::raisedBy;
using T = TAGPBArrayValueType;

// The same "%p" rendering of the object's address that description() and the enumeration-mutation
// reason embed, so expected strings can be built for any instance.
std::string addressOf(const TAGPBArray& a) { return platform::format("%p", static_cast<const void*>(&a)); }

// Builds a mutable Int64 array one addInt64 at a time, so growth and the mutation count take their
// normal path.
std::shared_ptr<TAGPBMutableArray> int64s(std::initializer_list<std::int64_t> values) {
  auto a = std::make_shared<TAGPBMutableArray>(T::Int64);
  for (auto v : values) a->addInt64(v);
  return a;
}

TEST(TAGPBArray, MisuseRaisesNamedExceptions) {
  auto ints = int64s({7});
  auto objects = TAGPBMutableArray::arrayWithObjects({"a"});
  // Reasons for type mismatches share this prefix; the quoted part differs by call site, sometimes
  // a type name and sometimes an expression text, and the cases below pin each one exactly.
  const char* mismatch = "TAGPBArrayTypeMismatchException: array value type mismatch (expected '%s')";
  struct Case {
    const char* name;
    std::function<void()> misuse;
    std::string raised;
  };
  const Case cases[] = {
      {"typed getter of another type", [&] { ints->int32AtIndex(0); },
       platform::format(mismatch, "TAGPBArrayValueTypeInt32")},
      {"first object of a scalar array", [&] { ints->firstObject(); },
       platform::format(mismatch, "TAGPBArrayValueTypeObject")},
      {"adding another type", [&] { ints->addDouble(1); }, platform::format(mismatch, "TAGPBArrayValueTypeDouble")},
      {"appending an array of another type", [&] { ints->appendArray(objects.get()); },
       platform::format(mismatch, "array->_valueType")},
      {"appending values of another type", [&] { ints->appendValues("x", T::Bool, 1); },
       platform::format(mismatch, "valueType")},
      {"concatenating another type", [&] { ints->arrayByAppendingArray(*objects); },
       platform::format(mismatch, "array.valueType")},
      {"index equal to the count", [&] { objects->objectAtIndex(1); },
       "NSRangeException: idx (1) beyond bounds (1)"},
      {"setting beyond the count", [&] { objects->setObject("b", 2); },
       "NSRangeException: idx (2) beyond bounds (1)"},
      {"replacing beyond the count", [&] { ints->replaceInt64AtIndex(5, 1); },
       "NSRangeException: idx (5) beyond bounds (1)"},
      {"non-number for a scalar type", [&] { TAGPBArray({Value(1), Value("x")}, T::Int32); },
       "TAGPBArrayNumberExpectedException: NSNumber expected (got 'string')"},
      {"growth beyond memory", [&] { ints->ensureAdditionalCapacity(std::size_t{1} << 60); },
       "TAGPBArrayAllocationFailureException: failed to allocate 9223372036854775816 bytes"},
      {"more elements than an array counts",
       [&] { TAGPBMutableArray(T::Bool).ensureAdditionalCapacity(std::size_t{1} << 32); },
       "TAGPBArrayAllocationFailureException: failed to allocate 4294967296 bytes"},
  };
  // Every misuse targets the same two arrays, so a partial change by any of them would show in the
  // checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedBy(c.misuse), c.raised);
  }
  // Nothing was lost on the way.
  EXPECT_EQ(ints->count(), 1u);
  EXPECT_EQ(ints->int64AtIndex(0), 7);
}

TEST(TAGPBArray, GrowsByThirtyTwoWhileSmallThenGeometrically) {
  TAGPBMutableArray a(T::Int32);
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 100000; ++i) {
    a.addInt32(i);
    if (capacities.empty() || capacities.back() != a.capacity()) capacities.push_back(a.capacity());
  }
  ASSERT_GE(capacities.size(), 4u);
  EXPECT_EQ(capacities[0], 1u);   // the first add allocates exactly one
  EXPECT_EQ(capacities[1], 32u);  // needed 2, plus 32, rounded down to 32
  EXPECT_EQ(capacities[2], 64u);
  EXPECT_EQ(capacities[3], 128u);
  // After 128, doubling reaches 131072 for 100000 elements, about a dozen distinct capacities,
  // well under 20.
  EXPECT_LE(capacities.size(), 20u);  // doubling: about log2(100000) growths
  EXPECT_EQ(a.int32AtIndex(99999), 99999);
}

// Even indices add a TAGPBString object whose pointer the array must report; odd indices add a
// plain string Value, for which objectPointerAtIndex must stay null.
TEST(TAGPBArray, ObjectElementsKeepTheirValuesAcrossGrowthAndClearing) {
  // The first element is held inside the array, later ones in a block that
  // moves as it grows: every element and its object must survive each step.
  auto array = std::make_shared<TAGPBMutableArray>(T::Object);
  std::vector<std::shared_ptr<platform::Object>> objects;
  auto fill = [&](std::size_t count) {
    for (std::size_t i = array->count(); i < count; ++i) {
      if (i % 2) {
        array->addObject(Value(platform::format("text %zu, long enough to live on the heap", i)));
        objects.push_back(nullptr);
      } else {
        objects.push_back(std::make_shared<TAGPBString>(reinterpret_cast<const std::uint8_t*>("s"), 1));
        array->addObject(objects.back());
      }
    }
  };
  auto expectIntact = [&] {
    ASSERT_EQ(array->count(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EXPECT_EQ(array->objectPointerAtIndex(i), objects[i].get()) << i;
      if (i % 2) {
        EXPECT_EQ(array->objectAtIndex(i), Value(platform::format("text %zu, long enough to live on the heap", i)));
      }
    }
  };
  // Each count checks a different storage state: 1 element, then 2, 33 and 200 after later
  // growths. A mutable copy must compare equal at each step.
  for (std::size_t count : {1, 2, 33, 200}) {
    SCOPED_TRACE(count);
    fill(count);
    expectIntact();
    auto copied = array->mutableCopy();
    EXPECT_TRUE(copied->isEqual(*array));
  }
  array->removeAllValues();
  objects.clear();
  // Clearing gives back the block as well as the elements, so data() is null again and the next
  // fill starts from nothing.
  EXPECT_EQ(array->data(), nullptr);
  fill(3);
  expectIntact();
}

// A Decimal kept inline in its Value has no object of its own: the array
// keeps no pointer for it (the copy asObject() hands out would die at once).
TEST(TAGPBArray, AnInlineDecimalElementHasNoObjectPointer) {
  auto array = std::make_shared<TAGPBMutableArray>(T::Object);
  // Value(Decimal) compares by value, so objectAtIndex must give back an equal Decimal even though
  // no pointer was kept.
  const Value decimal(*platform::Decimal::fromString("2.5"));
  array->addObject(decimal);
  EXPECT_EQ(array->objectPointerAtIndex(0), nullptr);
  EXPECT_EQ(array->objectAtIndex(0), decimal);
}

// The inline room holds 40 bytes of scalars: 39 Bools, 10 UInt32s and 5 Doubles fit in it, while
// 11 Floats do not. Seventy adds carry every type past the inline room.
TEST(TAGPBArray, ScalarElementsKeepTheirValuesWhenTheyOutgrowTheInlineRoom) {
  // A few scalars live inside the array (as many as one object's room
  // holds, which depends on their width); reserving within that room keeps
  // them there, growing beyond it moves them into a block.
  struct Case {
    TAGPBDataType type;
    std::size_t reserved;  // room made before the first add
  } cases[] = {{TAGPBDataType::Bool, 0},   {TAGPBDataType::Bool, 39},  {TAGPBDataType::Int32, 3},
               {TAGPBDataType::UInt32, 10}, {TAGPBDataType::Int64, 0}, {TAGPBDataType::Double, 5},
               {TAGPBDataType::Float, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    SCOPED_TRACE(c.reserved);
    TAGPBMutableArray array(TAGPBArrayValueTypeForDataType(c.type));
    if (c.reserved) array.ensureAdditionalCapacity(c.reserved);
    std::vector<TAGPBValueUnion> added;
    for (std::int64_t i = 0; i < 70; ++i) {
      const Value value = c.type == TAGPBDataType::Bool ? Value(i % 3 == 0) : Value(1000 * i + 7);
      added.push_back(TAGPBUnboxScalar(c.type, value));
      TAGPBAppendScalar(array, c.type, added.back());
      // All earlier elements are rechecked after each add, so a move from inline room into a block
      // that dropped or shifted any element fails at that very step.
      for (std::size_t k = 0; k < added.size(); ++k) {
        ASSERT_EQ(array.valueAtIndex(k), TAGPBBoxScalar(c.type, added[k])) << "element " << k << " of " << added.size();
      }
    }
    EXPECT_TRUE(array.mutableCopy()->isEqual(array));
  }
}

TEST(TAGPBArray, EqualityNeedsTheSameTypeCountAndElements) {
  auto ints = TAGPBMutableArray::arrayWithInt32s({1, 2});
  // Builds an immutable array over a copy of the mutable one's raw element block, so equality is
  // checked across the two kinds.
  TAGPBArray same(ints->data(), 2, T::Int32);
  EXPECT_TRUE(same.isEqual(*ints));  // mutable or not
  EXPECT_EQ(same.hash(), ints->hash());
  // The exact hash expected for this two-element Int32 array; equal arrays must give equal hashes
  // whatever their kind.
  EXPECT_EQ(same.hash(), 2u + 2u * 100000u);
  // Two empty arrays still differ when their value types differ.
  EXPECT_FALSE(TAGPBArray(T::Int32).isEqual(TAGPBArray(T::UInt32)));  // both empty
  EXPECT_FALSE(same.isEqual(*TAGPBMutableArray::arrayWithInt32s({1, 3})));
  EXPECT_FALSE(same.isEqual(*TAGPBMutableArray::arrayWithInt32s({1})));
  EXPECT_TRUE(TAGPBMutableArray::arrayWithObjects({"a", 1})->isEqual(*TAGPBMutableArray::arrayWithObjects({"a", 1})));
  EXPECT_FALSE(TAGPBMutableArray::arrayWithObjects({"a"})->isEqual(*TAGPBMutableArray::arrayWithObjects({"b"})));
}

TEST(TAGPBArray, CopiesShareOnlyWhatCannotChange) {
  auto immutable = TAGPBArray::arrayWithInt32(5);
  // Copying an immutable array gives back the same shared_ptr, not a new array.
  EXPECT_EQ(immutable->copy(), immutable);

  auto mutableArray = TAGPBMutableArray::arrayWithInt32s({1, 2});
  // copy() of a mutable array is a new immutable snapshot: the later replace and the edits to
  // mutableCopy() must not reach it.
  auto snapshot = mutableArray->copy();
  EXPECT_NE(snapshot.get(), mutableArray.get());
  EXPECT_EQ(dynamic_cast<TAGPBMutableArray*>(snapshot.get()), nullptr);
  auto edited = mutableArray->mutableCopy();
  edited->addInt32(3);
  mutableArray->replaceInt32AtIndex(0, 9);
  EXPECT_EQ(snapshot->int32AtIndex(0), 1);
  EXPECT_EQ(snapshot->count(), 2u);
  EXPECT_EQ(edited->count(), 3u);
  EXPECT_EQ(edited->int32AtIndex(0), 1);

  // The result keeps the receiver's kind, here mutable, and its elements are the receiver's
  // current ones, {9, 2}, followed by 5.
  auto joined = mutableArray->arrayByAppendingArray(*immutable);
  EXPECT_NE(dynamic_cast<TAGPBMutableArray*>(joined.get()), nullptr);
  EXPECT_TRUE(joined->isEqual(*TAGPBMutableArray::arrayWithInt32s({9, 2, 5})));
  // Appending an array to itself doubles it: the source count is taken before the appended
  // elements land.
  mutableArray->appendArray(mutableArray.get());  // itself
  EXPECT_TRUE(mutableArray->isEqual(*TAGPBMutableArray::arrayWithInt32s({9, 2, 9, 2})));
  mutableArray->setArray(immutable.get());
  EXPECT_TRUE(mutableArray->isEqual(*immutable));
}

TEST(TAGPBArray, DescriptionListsTheElements) {
  auto ints = TAGPBMutableArray::arrayWithInt32s({1, 2});
  EXPECT_EQ(ints->description(), "<TAGPBMutableArray " + addressOf(*ints) + "> { 1, 2 }");
  TAGPBArray empty(T::Double);
  EXPECT_EQ(empty.description(), "<TAGPBArray " + addressOf(empty) + "> {  }");
  auto bools = std::make_shared<TAGPBMutableArray>(T::Bool);
  bools->addBool(true);
  bools->addBool(false);
  EXPECT_EQ(bools->description(), "<TAGPBMutableArray " + addressOf(*bools) + "> { YES, NO }");
  auto floats = std::make_shared<TAGPBMutableArray>(T::Float);
  floats->addFloat(1.5f);
  EXPECT_EQ(floats->description(), "<TAGPBMutableArray " + addressOf(*floats) + "> { 1.500000 }");
  auto objects = TAGPBMutableArray::arrayWithObjects({"a", "b\nc"});
  // Object elements go one per line, each indented by a tab; a newline inside an element is
  // followed by a tab too.
  EXPECT_EQ(objects->description(), "<TAGPBMutableArray " + addressOf(*objects) + "> { \n\ta,\n\tb\n\tc\n }");
}

TEST(TAGPBArray, ChangingAnArrayWhileEnumeratingRaises) {
  auto objects = TAGPBMutableArray::arrayWithObjects({"a", "b", "c"});
  const std::string mutated =
      "NSGenericException: *** Collection <TAGPBMutableArray: " + addressOf(*objects) + "> was mutated while being enumerated.";
  // Adding from inside the block bumps the mutation count, and enumerateObjects raises once the
  // block returns.
  EXPECT_EQ(raisedBy([&] {
              objects->enumerateObjects([&](const Value&, std::size_t, bool&) { objects->addObject("d"); });
            }),
            mutated);
  EXPECT_EQ(raisedBy([&] {
              // removeAllValues at "b" changes the array, and the iterator's next step raises.
              for (const Value& v : *objects) {
                if (v == Value("b")) objects->removeAllValues();
              }
            }),
            mutated);

  // arrayWithInt32s stops at the sentinel, so 7 is never added and the array holds 4, 5, 6.
  auto ints = TAGPBMutableArray::arrayWithInt32s({4, 5, 6, TAGPBMutableArray::kInt32ListEnd, 7});
  std::vector<std::int32_t> seen;
  ints->enumerateInt32s([&](std::int32_t v, std::size_t index, bool& stop) {
    seen.push_back(v);
    // Setting stop at index 1 ends the enumeration after the second element.
    stop = index == 1;
  });
  EXPECT_EQ(seen, (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(ints->count(), 3u);  // the list ends at the sentinel
}

class RecordingDelegate : public TAGPBMutableArrayDelegate {
 public:
  void pbMutableArray(TAGPBMutableArray& array, std::size_t willAddElements) override {
    calls.push_back({array.count(), willAddElements});
  }
  // Recorded with the count read inside the callback, which shows the delegate is told before the
  // elements are added.
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (count before, elements to add)
};

TEST(TAGPBArray, DelegateHearsOfEveryAdditionBeforeIt) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto array = std::make_shared<TAGPBMutableArray>(T::Object);
  array->setDelegate(delegate);
  array->addObject("a");
  // This append is reported as (1, 1). Replacing at index 1 grows nothing and appending zero
  // values tells nothing, so neither is recorded.
  array->setObject("b", 1);  // index == count appends
  array->setObject("B", 1);  // replaces: no growth
  array->appendValues(array->data(), T::Object, 0);
  array->appendArray(TAGPBMutableArray::arrayWithObjects({"c", "d"}).get());
  EXPECT_EQ(delegate->calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}, {2, 2}}));
  EXPECT_EQ(array->array(), (platform::Array{"a", "B", "c", "d"}));
  // The delegate is held only weakly, so once the last shared_ptr is gone the add goes ahead
  // without a call.
  delegate.reset();
  array->addObject("e");  // a delegate that is gone is not called
  EXPECT_EQ(array->lastObject(), Value("e"));
}

TEST(TAGPBArray, BoxesNumbersForGenericAccess) {
  // Boxed numbers are converted to the array's type: 2.9 becomes 2 and true becomes 1.
  TAGPBArray numbers(platform::Array{Value(1), Value(2.9), Value(true)}, T::Int32);
  EXPECT_EQ(numbers.array(), (platform::Array{1, 2, 1}));
  // Elements reach the conversion boxed. The 2 maps to null and is dropped, and both 1s double,
  // which leaves {2, 2}.
  auto doubled = numbers.arrayWithConversion([](const Value& v) { return v.asInt() == 2 ? Value() : Value(v.asInt() * 2); });
  EXPECT_EQ(doubled, (platform::Array{2, 2}));
  auto big = std::make_shared<TAGPBMutableArray>(T::UInt64);
  big->addUInt64(UINT64_MAX);
  // The UInt64 element is boxed with its bits kept in an int64, so casting back gives UINT64_MAX
  // unchanged.
  EXPECT_EQ(static_cast<std::uint64_t>(big->valueAtIndex(0).asInt()), UINT64_MAX);
  TAGPBArray empty(T::Object);
  EXPECT_TRUE(empty.firstObject().isNull());
  EXPECT_TRUE(empty.lastObject().isNull());
}

}  // namespace
}  // namespace fv
