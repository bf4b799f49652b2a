/*
 * Exercises expanded calls, rules and resources together: macro filing by name, builder defaults,
 * an in-place update seen through every rule sharing a call, the identity of copies, the byte-size
 * estimate and the fixed description texts.
 */
#include "tagmanager/resource/TAGExpandedResource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "platform/core/Error.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/resource/TAGExpandedFunctionCall.h"
#include "tagmanager/resource/TAGExpandedRule.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::stringValue;
using CallPointer = std::shared_ptr<TAGExpandedFunctionCall>;

// A null name leaves instance_name out. Any other value is stored as given, so tests can file
// macros under non-string names.
CallPointer macroNamed(fvtest::ValuePointer name) {
  auto builder = TAGExpandedFunctionCall::builder();
  builder.addPropertyWithValue(TAGTypes::functionIdToValue("_c"), "function");
  if (name) builder.addPropertyWithValue(std::move(name), "instance_name");
  return builder.build();
}

TEST(TAGExpandedResourceTest, MacrosAreFiledUnderTheirNameInTheOrderAdded) {
  const auto a = macroNamed(stringValue("m"));
  const auto b = macroNamed(stringValue("m"));
  const auto unnamed = macroNamed(nullptr);
  const auto numbered = macroNamed(integerValue(5));
  auto builder = TAGExpandedResource::builder();
  // b is added after other macros, which shows that same-name macros keep the order of adding.
  for (const auto& macro : {a, unnamed, b, numbered}) builder.addMacro(macro);
  const auto resource = builder.build();

  ASSERT_NE(resource->macrosByName("m"), nullptr);
  EXPECT_EQ(*resource->macrosByName("m"), (TAGExpandedRule::Calls{a, b}));
  EXPECT_EQ(*resource->macrosByName(""), TAGExpandedRule::Calls{unnamed});
  EXPECT_EQ(*resource->macrosByName("5"), TAGExpandedRule::Calls{numbered});
  EXPECT_EQ(resource->macrosByName("absent"), nullptr);
  // The three names are "m", "" and "5".
  EXPECT_EQ(resource->allMacros().size(), 3u);
}

TEST(TAGExpandedResourceTest, ANewBuilderMakesAnEmptyResourceWithVersionEmptyAndFormatZero) {
  const auto resource = TAGExpandedResource::builder().build();
  EXPECT_TRUE(resource->rules().empty());
  EXPECT_TRUE(resource->allMacros().empty());
  EXPECT_EQ(resource->version(), "");
  EXPECT_EQ(resource->resourceFormatVersion(), 0);
}

TEST(TAGExpandedResourceTest, APropertyUpdatedInPlaceIsSeenThroughEveryRuleHoldingTheCall) {
  auto callBuilder = TAGExpandedFunctionCall::builder();
  callBuilder.addPropertyWithValue(stringValue("first"), "arg0");
  callBuilder.addPropertyWithValue(stringValue("second"), "arg1");
  const auto call = callBuilder.build();
  auto one = TAGExpandedRule::builder();
  one.addPositivePredicate(call);
  auto two = TAGExpandedRule::builder();
  two.addNegativePredicate(call);
  // The same call is added twice on purpose, to show that it is held twice rather than merged.
  two.addNegativePredicate(call);
  const auto first = one.build();
  const auto second = two.build();

  // This snapshot is taken before the update and must still show "first" afterwards.
  const auto before = call->properties();
  const auto expanded = stringValue("expanded");
  call->updateCacheablePropertyWithValue(expanded, "arg0");

  EXPECT_EQ(first->positivePredicates().front()->propertyForKey("arg0"), expanded);
  EXPECT_EQ(second->negativePredicates().size(), 2u);  // held twice, the same call
  EXPECT_EQ(second->negativePredicates().back()->propertyForKey("arg0"), expanded);
  // Replacing arg0 leaves it first in the key order.
  EXPECT_EQ(call->properties()->keys(), (std::vector<std::string>{"arg0", "arg1"}));  // replaced in place
  EXPECT_EQ(before->get("arg0").asObject<TAGPValue>()->string(), "first");  // a snapshot stays as it was
  EXPECT_EQ(call->propertyForKey("absent"), nullptr);
  // The update throws on a null value.
  EXPECT_THROW(call->updateCacheablePropertyWithValue(nullptr, "arg0"), platform::Exception);
}

TEST(TAGExpandedResourceTest, ACopiedCallIsAnotherObjectWhileACopiedRuleIsTheRuleItself) {
  auto builder = TAGExpandedFunctionCall::builder();
  builder.addPropertyWithValue(stringValue("v"), "arg0");
  builder.setPushAfterEvaluate(stringValue("push"));
  const auto call = builder.build();
  const auto copy = call->copy();

  // The set is keyed by pointer, as the runtime's sets are, so only the very same object is found.
  std::unordered_set<CallPointer> fired{call};
  EXPECT_NE(copy, call);
  EXPECT_FALSE(fired.contains(copy));
  EXPECT_EQ(copy->propertyForKey("arg0"), call->propertyForKey("arg0"));  // values shared
  EXPECT_EQ(copy->pushAfterEvaluate(), call->pushAfterEvaluate());
  copy->updateCacheablePropertyWithValue(stringValue("w"), "arg0");
  // The update on the copy changes only the copy's map.
  EXPECT_EQ(call->propertyForKey("arg0")->string(), "v");  // maps apart

  const auto rule = TAGExpandedRule::builder().build();
  // A rule's copy is the same pointer.
  EXPECT_EQ(rule->copy(), rule);
}

TEST(TAGExpandedResourceTest, ApproximateByteSizeCountsKeysInUtf16UnitsAndValuesInWireBytes) {
  auto builder = TAGExpandedFunctionCall::builder();
  // The key "function" counts 8 UTF-16 units.
  builder.addPropertyWithValue(TAGTypes::functionIdToValue("_c"), "function");  // 08 05 3a 02 5f 63
  // In "név", é is one UTF-16 unit, so the key counts 3. Each value's wire encoding is expected to
  // take 6 bytes, and the push value adds nothing.
  builder.addPropertyWithValue(stringValue("ab"), "n\u00e9v");                   // 08 01 12 02 61 62
  builder.setPushAfterEvaluate(stringValue("not counted"));
  EXPECT_EQ(builder.build()->approximateByteSize(), (8u + 6u) + (3u + 6u));
  // A call without properties sums to 0.
  EXPECT_EQ(TAGExpandedFunctionCall::builder().build()->approximateByteSize(), 0u);
}

TEST(TAGExpandedResourceTest, DescriptionsNameEveryPartInTheirFixedText) {
  const auto name = stringValue("m");
  const auto push = stringValue("p");
  auto callBuilder = TAGExpandedFunctionCall::builder();
  callBuilder.addPropertyWithValue(name, "instance_name");
  callBuilder.setPushAfterEvaluate(push);
  const auto call = callBuilder.build();
  // A dictionary is printed with each entry on its own line, indented four spaces and written as
  // "key = value;".
  EXPECT_EQ(call->description(), "Properties: {\n    instance_name = " + name->description() +
                                     ";\n} pushAfterEvaluate: " + push->description());
  // An empty map prints as "{\n}" and a missing push value prints as "(null)".
  EXPECT_EQ(TAGExpandedFunctionCall::builder().build()->description(), "Properties: {\n} pushAfterEvaluate: (null)");

  auto ruleBuilder = TAGExpandedRule::builder();
  ruleBuilder.addAddMacro(call);
  const auto rule = ruleBuilder.build();
  EXPECT_EQ(rule->description(),
            "Positive predicates: (\n)  Negative predicates: (\n)  Add tags: (\n)  Remove tags: (\n)  Add macros: (\n    " +
                call->description() + "\n)  Remove macros: (\n)");

  auto resourceBuilder = TAGExpandedResource::builder();
  resourceBuilder.addRule(rule);
  resourceBuilder.addMacro(call);
  resourceBuilder.setVersion("v1");
  resourceBuilder.setResourceFormatVersion(2);
  // The macro list under its name is nested one level deeper, so its entries are indented eight
  // spaces.
  EXPECT_EQ(resourceBuilder.build()->description(), "Rules: (\n    " + rule->description() + "\n)  Macros: {\n    m = (\n        " +
                                                       call->description() + "\n    );\n}  Version: v1 Format: 2");
}

}  // namespace
}  // namespace fv
