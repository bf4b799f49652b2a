/*
 * Tests of ContainerResourceBuilder that read the built resource back through its index arrays.
 * The helpers `element`, `indicesOf`, `servingOf` and `propertiesOf` turn the indices the builder
 * returns into the messages and index lists stored in the resource. The cases cover several
 * behaviours: which entries are interned and which are appended, the order of a call's properties,
 * how composite values point at their elements, raw mode that skips both interning and checks, and
 * a round trip through the serialized bytes.
 */
#include "testing/tagserver/ContainerResourceBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fvtest {
namespace {

using fv::TAGPFunctionCall;
using fv::TAGPProperty;
using fv::TAGPRule;
using fv::TAGPServingValue;
using fv::TAGPValue;
using Indices = std::vector<std::int32_t>;

// Takes the object at an index of a resource array and casts it to the message type T. The index
// is the int32 the builder returned, converted to the array's size_t.
template <class T>
std::shared_ptr<T> element(const std::shared_ptr<fv::TAGPBMutableArray>& array, std::int32_t index) {
  return array->objectAtIndex(static_cast<std::size_t>(index)).asObject<T>();
}

// Copies an int32 index array into a vector so that whole index lists can be compared with
// EXPECT_EQ.
Indices indicesOf(const fv::TAGPBArray& array) {
  Indices out;
  for (std::size_t i = 0; i < array.count(); ++i) out.push_back(array.int32AtIndex(i));
  return out;
}

// The serving-form extension of a value. It holds list items, map keys and values, and the macro
// name reference.
std::shared_ptr<TAGPServingValue> servingOf(const TAGPValue& value) {
  return value.getExtension(TAGPServingValue::ext()).asObject<TAGPServingValue>();
}

// The key and value index of each property of a call, in order.
std::vector<std::pair<std::string, std::int32_t>> propertiesOf(const fv::TAGPResource& resource,
                                                               const TAGPFunctionCall& call) {
  std::vector<std::pair<std::string, std::int32_t>> out;
  // Each property index of the call is resolved in the property array, and its key index in the
  // key array. The resulting pair names the key as text but keeps the value as an index.
  for (std::int32_t index : indicesOf(*call.propertyArray())) {
    auto property = element<TAGPProperty>(resource.propertyArray(), index);
    out.emplace_back(resource.keyArray()->objectAtIndex(static_cast<std::size_t>(property->key())).asString(),
                     property->value());
  }
  return out;
}

// Strings, integers, lists and properties are interned by content. The integer 5 and the string
// "5" still get different indices, and lists of different length differ. Function calls are
// appended on every call.
TEST(ContainerResourceBuilderTest, InternsKeysValuesAndPropertiesButNotCalls) {
  ContainerResourceBuilder b;
  const auto click = b.string("click");
  EXPECT_EQ(b.string("click"), click);
  EXPECT_NE(b.integer(5), b.string("5"));
  EXPECT_EQ(b.list({click}), b.list({click}));
  EXPECT_NE(b.list({click}), b.list({click, click}));

  const auto first = b.tag("_img", {{"url", click}});
  const auto second = b.tag("_img", {{"url", click}});
  // Two identical tags still get two tag entries.
  EXPECT_NE(first, second);

  const auto resource = b.build();
  EXPECT_EQ(resource->keyArray()->count(), 2u);       // "function", "url"
  EXPECT_EQ(resource->propertyArray()->count(), 2u);  // one per key and value
  EXPECT_EQ(resource->tagArray()->count(), 2u);
  // The two tags share the same interned properties, so their property index lists are equal.
  EXPECT_EQ(indicesOf(*element<TAGPFunctionCall>(resource->tagArray(), first)->propertyArray()),
            indicesOf(*element<TAGPFunctionCall>(resource->tagArray(), second)->propertyArray()));
}

// A call's properties begin with "function". A macro then has "instance_name", and after that come
// the given pairs in argument order: "arg1" stays before "arg0" and is not sorted.
TEST(ContainerResourceBuilderTest, CallsStartWithTheirFunctionAndMacrosWithTheirName) {
  ContainerResourceBuilder b;
  const auto value = b.string("v");
  const auto macro = b.macro("m", "_c", {{"value", value}, {"push_after_evaluate", value}});
  const auto predicate = b.predicate("_eq", {{"arg1", value}, {"arg0", value}});
  const auto resource = b.build();

  using Expected = std::vector<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(propertiesOf(*resource, *element<TAGPFunctionCall>(resource->macroArray(), macro)),
            (Expected{{"function", b.functionId("_c")},
                      {"instance_name", b.string("m")},
                      {"value", value},
                      {"push_after_evaluate", value}}));
  EXPECT_EQ(propertiesOf(*resource, *element<TAGPFunctionCall>(resource->predicateArray(), predicate)),
            (Expected{{"function", b.functionId("_eq")}, {"arg1", value}, {"arg0", value}}));
  // `functionId` is a value index whose value holds the function name.
  EXPECT_EQ(element<TAGPValue>(resource->valueArray(), b.functionId("_c"))->functionId(), "_c");
  EXPECT_TRUE(resource->isInitialized());
}

// Composite values store their elements as value indices. Whether a value contains references is
// carried up from its elements, including through nesting.
TEST(ContainerResourceBuilderTest, CompositeValuesReferToTheirElementsAndKnowWhetherTheyHoldReferences) {
  ContainerResourceBuilder b;
  const auto a = b.string("a");
  const auto reference = b.macroReference("page", {fv::TAGPValue_EscapingEscapeUri});
  const auto plainList = b.list({a, a});
  const auto map = b.map({{a, reference}});
  const auto tokens = b.templateValue({a, b.list({reference})});
  const auto resource = b.build();

  auto valueAt = [&](std::int32_t index) { return element<TAGPValue>(resource->valueArray(), index); };
  EXPECT_EQ(valueAt(plainList)->type(), fv::TAGPValue_TypeList);
  // Duplicate items are kept, so the list {a, a} stores two equal indices.
  EXPECT_EQ(indicesOf(*servingOf(*valueAt(plainList))->listItemArray()), (Indices{a, a}));
  EXPECT_FALSE(valueAt(plainList)->containsReferences());

  EXPECT_EQ(indicesOf(*servingOf(*valueAt(map))->mapKeyArray()), Indices{a});
  EXPECT_EQ(indicesOf(*servingOf(*valueAt(map))->mapValueArray()), Indices{reference});
  EXPECT_TRUE(valueAt(map)->containsReferences());
  // Here the reference sits inside a list that is itself an item of the template.
  EXPECT_TRUE(valueAt(tokens)->containsReferences());  // through the nested list

  const auto macro = valueAt(reference);
  EXPECT_EQ(macro->type(), fv::TAGPValue_TypeMacroReference);
  EXPECT_TRUE(macro->containsReferences());
  EXPECT_EQ(indicesOf(*macro->escapingArray()), Indices{fv::TAGPValue_EscapingEscapeUri});
  // The macro name is not stored inline but as another value index, whose string is "page".
  ASSERT_TRUE(servingOf(*macro)->hasMacroNameReference());
  EXPECT_EQ(valueAt(servingOf(*macro)->macroNameReference())->string(), "page");
}

// Raw mode appends without interning or checking. `nextValueIndex` is the index the next appended
// value gets, so a list can refer to itself; a -1 item is stored as given.
TEST(ContainerResourceBuilderTest, RawModeAppendsAnyIndexAndInternsNothing) {
  ContainerResourceBuilder b;
  const auto self = b.nextValueIndex();
  EXPECT_EQ(b.rawValue(ContainerResourceBuilder::servingValue(fv::TAGPValue_TypeList, {.listItems = {self, -1}})),
            self);
  const auto text = b.string("x");
  // `build` can be called midway and the builder keeps working. Re-adding a copy of the existing
  // "x" value yields a new index.
  EXPECT_NE(b.rawValue(element<TAGPValue>(b.build()->valueArray(), text)), text);
  EXPECT_NE(b.rawKey("k"), b.rawKey("k"));
  // Zero because no property has been added to this builder yet. The indices 7 and -3 are stored
  // unchecked.
  EXPECT_EQ(b.rawProperty(7, -3), 0);
  const auto call = b.rawCall(ContainerResourceBuilder::CallList::Tags, {0, 9});
  // The rule keeps the out-of-range predicate and macro indices exactly as given.
  const auto rule = b.rule({.positivePredicates = {4}, .removeMacros = {-1, 2}});

  const auto resource = b.build();
  EXPECT_EQ(indicesOf(*servingOf(*element<TAGPValue>(resource->valueArray(), self))->listItemArray()),
            (Indices{self, -1}));
  EXPECT_EQ(element<TAGPProperty>(resource->propertyArray(), 0)->value(), -3);
  EXPECT_EQ(indicesOf(*element<TAGPFunctionCall>(resource->tagArray(), call)->propertyArray()), (Indices{0, 9}));
  const auto ruleMessage = element<TAGPRule>(resource->ruleArray(), rule);
  EXPECT_EQ(indicesOf(*ruleMessage->positivePredicateArray()), Indices{4});
  EXPECT_EQ(indicesOf(*ruleMessage->removeMacroArray()), (Indices{-1, 2}));
}

// The bytes from `data` parse into a resource equal to what `build` returns. The version, the
// format version and the serving extension all survive the round trip.
TEST(ContainerResourceBuilderTest, BytesReadBackAsTheResourceBuiltWithTheServingFormKept) {
  ContainerResourceBuilder b;
  const auto reference = b.macroReference("m");
  b.tag("_img", {{"url", b.templateValue({b.string("u="), reference})}});
  b.rule({.addTags = {0}});
  b.setVersion("12");
  b.setResourceFormatVersion(3);

  const auto parsed = ContainerResourceBuilder::parse(b.data());
  EXPECT_TRUE(parsed->isEqual(*b.build()));
  EXPECT_EQ(parsed->version(), "12");
  EXPECT_EQ(parsed->resourceFormatVersion(), 3);
  EXPECT_TRUE(element<TAGPValue>(parsed->valueArray(), reference)->hasExtension(TAGPServingValue::ext()));
}

}  // namespace
}  // namespace fvtest
