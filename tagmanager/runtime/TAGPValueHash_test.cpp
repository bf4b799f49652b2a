/*
 * Checks TAGPValueHash against hand-worked numbers for each value type. It also shows that the
 * references flag alone changes the hash and equality, that a hashed set with TAGPValueHasher and
 * TAGPValueEquality merges equal values and nulls, and that depth past TAGTypes::kMaxNesting hides
 * the leaf. Values come from the fvtest builders.
 */
#include "tagmanager/runtime/TAGPValueHash.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::integerValue;
using fvtest::listValue;
using fvtest::macroReferenceValue;
using fvtest::makeValue;
using fvtest::mapValue;
using fvtest::stringValue;
using fvtest::templateValue;
using fvtest::ValuePointer;

// Dereferences, so the pointer must not be null.
std::uint32_t hashOf(const ValuePointer& value) { return TAGPValueHash(*value); }

// Sets the flag on the value passed in and hands back the same pointer.
ValuePointer withReferences(ValuePointer value) {
  value->setContainsReferences(true);
  return value;
}

// `levels` lists, one inside the other, around `leaf`.
ValuePointer nested(int levels, ValuePointer leaf) {
  // Each pass wraps the current value, so after `levels` passes the leaf sits at depth levels + 1.
  for (int i = 0; i < levels; ++i) leaf = listValue({leaf});
  return leaf;
}

// Each expected hash is the header's formula traced by hand. An empty list, map or template keeps
// h at 1 and gives 31 * 1 + 0 = 31, or 32 with references. A tag reference matches no case and
// also gives 31.
TEST(TAGPValueHashTest, FollowsTheFormulaByType) {
  struct Case {
    const char* name;
    ValuePointer value;
    std::uint32_t hash;
  } cases[] = {
      // "ab" hashes to 97 * 31 + 98 = 3105; then 31 * (31 + 3105).
      {"string", stringValue("ab"), 97216},
      {"integer", integerValue(5), 31 * 36},
      {"integer's low 32 bits", integerValue(0x700000005), 31 * 36},
      {"true", booleanValue(true), 31 * 32},
      {"false", booleanValue(false), 31 * 31},
      // 31 * (31 * (31 * 1 + hash("ab")) + hash(5))
      {"list", listValue({stringValue("ab"), integerValue(5)}), 93488963},
      // keys first, then values: 31 * (31 * (31 * 1 + hash("k")) + hash(1))
      {"map", mapValue({stringValue("k")}, {integerValue(1)}), 4171701},
      {"empty list", listValue({}), 31},
      {"empty map", mapValue({}, {}), 31},
      {"empty template", templateValue({}), 31},
      {"empty list with references", withReferences(listValue({})), 32},
      {"empty map with references", withReferences(mapValue({}, {})), 32},
      {"empty template with references", withReferences(templateValue({})), 32},
      {"tag reference", makeValue(TAGPValue_TypeTagReference), 31},
      // The string's hash wraps around several times: 2212148595.
      {"wraps", stringValue("the quick brown fox jumps over the lazy dog"), 4152097966u},
  };
  // The case name is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(hashOf(c.value), c.hash) << c.name;

  // The builder marks a macro reference as containing references, so its hash is one more than the
  // same text as a string.
  const auto reference = macroReferenceValue("ab");  // contains references
  EXPECT_EQ(hashOf(reference), 97216u + 1);
  // Built without the references flag, a function id "ab" hashes exactly like the string "ab".
  auto functionId = TAGTypes::functionIdToValue("ab");
  EXPECT_EQ(hashOf(functionId), 97216u);
}

// The flag adds 1 to the last step, 31 * h + 1, and equality also tells the two apart.
TEST(TAGPValueHashTest, ContainsReferencesAloneChangesTheHash) {
  const auto plain = listValue({stringValue("a")});
  const auto marked = withReferences(listValue({stringValue("a")}));
  EXPECT_EQ(hashOf(marked), hashOf(plain) + 1);
  EXPECT_FALSE(TAGPValueEquality()(plain, marked));
}

// The first two maps are equal and merge, the Boolean false keeps the third apart, and the two
// nulls merge into one, leaving 3 members.
TEST(TAGPValueHashTest, EqualValuesAreOneMemberOfAHashedSet) {
  std::unordered_set<ValuePointer, TAGPValueHasher, TAGPValueEquality> set;
  set.insert(mapValue({stringValue("k")}, {listValue({integerValue(1), booleanValue(true)})}));
  set.insert(mapValue({stringValue("k")}, {listValue({integerValue(1), booleanValue(true)})}));
  set.insert(mapValue({stringValue("k")}, {listValue({integerValue(1), booleanValue(false)})}));
  set.insert(nullptr);
  set.insert(nullptr);
  EXPECT_EQ(set.size(), 3u);
}

// At 10 levels the leaf still counts. At kMaxNesting + 5 levels the leaf is past the limit and
// hashes as h = 1 whatever its text, so "a" and "b" collide.
TEST(TAGPValueHashTest, ElementsBeyondTheNestingLimitAreNotFollowed) {
  EXPECT_NE(hashOf(nested(10, stringValue("a"))), hashOf(nested(10, stringValue("b"))));
  EXPECT_EQ(hashOf(nested(TAGTypes::kMaxNesting + 5, stringValue("a"))),
            hashOf(nested(TAGTypes::kMaxNesting + 5, stringValue("b"))));
}

}  // namespace
}  // namespace fv
