/*
 * Checks resource expansion in three ways. First, a table of broken resources, each of which must
 * be refused whole with exactly one error line naming its cause. Second, resources that must
 * expand, covering the bounds on chain depth and tree size, sharing of repeated values, what an
 * expanded value keeps from its source, and a macro's push value. Third, a resource read back from
 * its bytes. Resources come from ContainerResourceBuilder, whose value helpers answer the index of
 * the appended value. Several tests call expandIthValue directly with their own slot table and
 * pending set to inspect slots and object identity.
 */
#include "tagmanager/resource/TAGResourceUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using fvtest::ContainerResourceBuilder;
using Lines = std::vector<std::string>;
using Serving = ContainerResourceBuilder::Serving;
using CallList = ContainerResourceBuilder::CallList;

// Elements of an expanded array are boxed values; unboxing lets tests compare the identity of
// shared objects.
std::shared_ptr<TAGPValue> elementOf(const std::shared_ptr<TAGPBMutableArray>& array, std::size_t index) {
  return array->objectAtIndex(index).asObject<TAGPValue>();
}

// Values 0 to count - 1, each listing the next one (or, `backwards`, the one
// before), the last (or first) a string.
void chainOfLists(ContainerResourceBuilder& b, int count, bool backwards) {
  for (int i = 0; i < count; ++i) {
    // Values are appended in order, so value i sits at index i. Example: count 3 forward gives
    // lists 0 → 1 → 2 with string 2; backwards gives string 0 with lists 1 → 0 and 2 → 1.
    const bool end = backwards ? i == 0 : i == count - 1;
    b.rawValue(end ? fvtest::stringValue("end")
                   : ContainerResourceBuilder::servingValue(TAGPValue_TypeList,
                                                            {.listItems = {backwards ? i - 1 : i + 1}}));
  }
}

class TAGResourceUtilTest : public ::testing::Test {
 protected:
  // Expands the resource, or answers null when it is refused as the class
  // refuses every resource: InvalidResourceException, "Resource is invalid".
  std::shared_ptr<TAGExpandedResource> expand(const ContainerResourceBuilder& b) {
    // Any other exception type escapes and fails the test. A refusal must carry the fixed name and
    // reason with no extra info, since the cause appears only in the log.
    try {
      return TAGResourceUtil::expandResource(*b.build());
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "InvalidResourceException");
      EXPECT_EQ(e.reason(), "Resource is invalid");
      EXPECT_TRUE(e.userInfo().empty());
      return nullptr;
    }
  }

  // Collects error and warning lines so each case can compare its exact cause.
  fvtest::TagErrorLog log;
};

// --- Refused resources: each case builds one and answers the error line
// that names the cause.
struct Refusal {
  const char* name;
  // Builds the broken resource into the given builder and returns the one error line expected.
  std::function<std::string(ContainerResourceBuilder&)> make;
  // Warning lines expected alongside the error; empty for most cases.
  Lines warnings = {};
};

const Refusal kRefusals[] = {
    {"a list listing itself",
     [](ContainerResourceBuilder& b) {
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeList, {.listItems = {0}}));
       // Value 0 is pending when its own item is reached, so the printed set holds just 0.
       return "Value cycle detected.  Current value reference: 0.  Previous value references: {(\n    0\n)}.";
     }},
    {"a cycle through a macro name",
     [](ContainerResourceBuilder& b) {
       b.string("unused");
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeList, {.listItems = {2}}));
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeMacroReference, {.macroNameReference = 1}));
       // Value 0 is a plain string. Expanding value 1 makes it pending, then its item 2, whose
       // macro name leads back to 1 while {1, 2} are pending.
       return "Value cycle detected.  Current value reference: 1.  Previous value references: {(\n    1,\n    2\n)}.";
     }},
    {"a map with two keys and one value",
     [](ContainerResourceBuilder& b) {
       const auto a = b.string("a");
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeMap,
                                                         {.mapKeys = {a, b.string("b")}, .mapValues = {a}}));
       // The count check runs before any element is expanded, so only this line is logged.
       return "Uneven map keys (2) and map values (1)";
     }},
    {"key index 7 of 7 keys",
     [](ContainerResourceBuilder& b) {
       for (int i = 0; i < 7; ++i) b.rawKey("k" + std::to_string(i));
       // Keys 0 to 6 exist, so key index 7 is the first past the table.
       b.rawCall(CallList::Tags, {b.rawProperty(7, b.string("v"))});
       return "Index out of bounds detected: 7 in keys";
     }},
    {"a property index past the properties",
     [](ContainerResourceBuilder& b) {
       b.tag("_img");
       // The tag's properties end before index 1, so a predicate naming property 1 is refused
       // while its call is expanded.
       b.rawCall(CallList::Predicates, {1});
       return "Index out of bounds detected: 1 in properties";
     }},
    {"a property value index past the values",
     [](ContainerResourceBuilder& b) {
       // No value exists, so value index 4 fails the slot-table check, which names the list
       // "values" rather than "value".
       b.rawCall(CallList::Macros, {b.rawProperty(b.key("function"), 4)});
       return "Index out of bounds detected: 4 in values";
     }},
    {"an element index past the values",
     [](ContainerResourceBuilder& b) {
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeTemplateValue, {.templateTokens = {1}}));
       // The only value is this template at index 0, so token 1 fails the resource table's check
       // named "value".
       return "Index out of bounds detected: 1 in value";
     }},
    {"a negative index stored as int32",
     [](ContainerResourceBuilder& b) {
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeList, {.listItems = {-1}}));
       // -1 widens through int64 to size_t and wraps to 2^64 - 1.
       return "Index out of bounds detected: 18446744073709551615 in value";
     }},
    {"a tag reference nobody uses",
     [](ContainerResourceBuilder& b) {
       b.tag("_img", {{"url", b.string("u")}});
       const auto reference = fvtest::makeValue(TAGPValue_TypeTagReference);
       b.rawValue(reference);
       // Every value is expanded whether used or not, so this reference alone refuses the
       // resource; it also logs the warning listed below.
       return platform::format("Invalid value: %@", reference);
     },
     {"Tag type of TagReference shouldn't be present"}},
    {"a value of no known type",
     [](ContainerResourceBuilder& b) {
       // A type the switch does not handle reaches the default refusal.
       const auto value = fvtest::makeValue(static_cast<TAGPValue_Type>(12));
       b.rawValue(value);
       return platform::format("Invalid value: %@", value);
     }},
    {"a composite value without the serving extension",
     [](ContainerResourceBuilder& b) {
       // Without the serving extension the map has no element indices to read, so servingValue
       // refuses it.
       b.rawValue(fvtest::makeValue(TAGPValue_TypeMap));
       return "Expected a ServingValue and didn't get one";
     }},
    {"a macro reference without a name index",
     [](ContainerResourceBuilder& b) {
       // The serving extension is present but holds no macro name index.
       b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeMacroReference, {}));
       return "Missing macro name reference";
     }},
    // Rule indices are checked like every other index.
    {"a rule's predicate index past the predicates",
     [](ContainerResourceBuilder& b) {
       const auto predicate = b.predicate("_eq");
       // One predicate exists, at index 0, so predicate + 1 is past the end.
       b.rule({.positivePredicates = {predicate}, .negativePredicates = {predicate + 1}});
       return "Index out of bounds detected: 1 in predicates";
     }},
    {"a rule's tag index past the tags",
     [](ContainerResourceBuilder& b) {
       // With no tags at all, index 0 is already out of bounds.
       b.rule({.removeTags = {0}});
       return "Index out of bounds detected: 0 in tags";
     }},
    {"a rule's macro index past the macros, negative",
     [](ContainerResourceBuilder& b) {
       b.rule({.addMacros = {b.macro("m", "_c")}, .removeMacros = {-2}});
       // -2 wraps to 2^64 - 2 and fails the macros check.
       return "Index out of bounds detected: 18446744073709551614 in macros";
     }},
    // Chains of references are bounded in depth, whichever way they run.
    {"a chain of 101 values",
     [](ContainerResourceBuilder& b) {
       chainOfLists(b, 101, false);
       // Forward: values 0 to 99 are pending when value 100 is reached, one too many.
       return "Value references nested deeper than 100 levels.  Current value reference: 100.";
     }},
    {"a chain of 101 values listed backwards",
     [](ContainerResourceBuilder& b) {
       chainOfLists(b, 101, true);
       // Backwards: values expand in table order and each finds its element cached, so no path
       // grows deep. Instead, value 100's element has depth 100, and the tree check refuses depth
       // 101.
       return "Value references nested deeper than 100 levels.  Current value reference: 100.";
     }},
    {"a chain of 101 macro names",
     [](ContainerResourceBuilder& b) {
       // Macro names do not add to a value's tree, so only the pending-path bound stops this chain
       // at value 100.
       for (int i = 0; i < 100; ++i)
         b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeMacroReference,
                                                           {.macroNameReference = i + 1}));
       b.string("m");
       return "Value references nested deeper than 100 levels.  Current value reference: 100.";
     }},
    // Value i lists value i + 1 twice: 2^(40 - i) - 1 nodes, past a million at value 20.
    {"a doubling chain of 40 lists",
     [](ContainerResourceBuilder& b) {
       for (int i = 0; i < 39; ++i)
         b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeList, {.listItems = {i + 1, i + 1}}));
       b.string("leaf");
       // Value 21 has 2^19 - 1 nodes; value 20 passes a million after adding its second copy,
       // reaching 2^20 - 1.
       return "Value expands to more than 1000000 nodes.  Current value reference: 20.";
     }},
};

TEST_F(TAGResourceUtilTest, ABrokenResourceIsRefusedWholeAndTheCauseIsLogged) {
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    // Cleared for each case so each compares only its own lines.
    log.clear();
    ContainerResourceBuilder b;
    const std::string error = refusal.make(b);
    EXPECT_EQ(expand(b), nullptr);
    // Exactly one error line, because the first refusal ends the expansion.
    EXPECT_EQ(log.errors(), Lines{error});
    EXPECT_EQ(log.warnings(), refusal.warnings);
  }
}

TEST_F(TAGResourceUtilTest, BoundedChainsAndTreesExpand) {
  ContainerResourceBuilder chain;
  // 100 values is the deepest chain accepted: value 0 has depth 100.
  chainOfLists(chain, 100, false);
  ASSERT_NE(expand(chain), nullptr);

  ContainerResourceBuilder backwards;
  chainOfLists(backwards, 100, true);
  ASSERT_NE(expand(backwards), nullptr);

  // 2^19 - 1 nodes, shared all the way down.
  ContainerResourceBuilder doubling;
  // 18 lists and a leaf make 19 values; value 0 counts 2^19 - 1 nodes and depth 19, yet only 19
  // objects exist.
  for (int i = 0; i < 18; ++i)
    doubling.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeList, {.listItems = {i + 1, i + 1}}));
  doubling.string("leaf");
  // Sized to the 19 values so the slots can be read after expansion.
  TAGExpandedValueTable table(19);
  TAGPendingExpansions pending;
  const auto top = TAGResourceUtil::expandIthValue(0, *doubling.build(), table, pending);
  EXPECT_EQ(table[0].nodes, (1u << 19) - 1);
  EXPECT_EQ(table[0].depth, 19u);
  EXPECT_EQ(elementOf(top->listItemArray(), 0), elementOf(top->listItemArray(), 1));
  // A successful expansion leaves the pending set empty, so the caller can reuse it.
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(log.errors(), Lines{});
}

TEST_F(TAGResourceUtilTest, AnEmptyResourceKeepsItsVersionAndFormatVersion) {
  ContainerResourceBuilder b;
  // An empty resource has no values, calls or rules; only the version and format version pass
  // through.
  b.setVersion("42");
  b.setResourceFormatVersion(3);
  const auto resource = expand(b);
  ASSERT_NE(resource, nullptr);
  EXPECT_TRUE(resource->rules().empty());
  EXPECT_TRUE(resource->allMacros().empty());
  EXPECT_EQ(resource->version(), "42");
  EXPECT_EQ(resource->resourceFormatVersion(), 3);
}

TEST_F(TAGResourceUtilTest, AValueReferredToTwiceIsOneSharedObject) {
  ContainerResourceBuilder b;
  b.string("a");
  b.string("b");
  b.string("c");
  const auto shared = b.string("shared");
  const auto first = b.list({shared});
  const auto second = b.list({b.string("a"), shared});
  // Sized from the builder so every slot index is valid before any expansion.
  TAGExpandedValueTable table(b.nextValueIndex());
  TAGPendingExpansions pending;
  const auto resource = b.build();

  // Both calls share the table, so the second list finds the shared string already in its slot.
  const auto one = TAGResourceUtil::expandIthValue(first, *resource, table, pending);
  const auto two = TAGResourceUtil::expandIthValue(second, *resource, table, pending);
  EXPECT_EQ(elementOf(one->listItemArray(), 0), table[shared].value);
  EXPECT_EQ(elementOf(two->listItemArray(), 1), table[shared].value);
  EXPECT_EQ(table[shared].value, elementOf(resource->valueArray(), shared));  // a scalar is the value itself
  EXPECT_EQ(TAGResourceUtil::expandIthValue(first, *resource, table, pending), one);  // filled once
}

TEST_F(TAGResourceUtilTest, ExpandedCompositesCarryTheirContentTypeEscapingsAndReferenceFlag) {
  ContainerResourceBuilder b;
  const auto page = b.macroReference("page", {TAGPValue_EscapingEscapeUri});
  const auto key = b.string("k");
  const auto map = b.map({{key, page}, {b.string("j"), b.integer(2)}});
  // A raw macro reference whose name is an integer value and whose source sets no reference flag,
  // unlike `page`.
  const auto numbered = b.rawValue(ContainerResourceBuilder::servingValue(TAGPValue_TypeMacroReference,
                                                                         {.macroNameReference = b.integer(5)}));
  const auto tokens = b.templateValue({key, page});
  TAGExpandedValueTable table(b.nextValueIndex());
  const auto resource = b.build();
  // Each call gets a fresh pending set, but all share the table, so a value expanded earlier comes
  // back as the same object.
  auto expandAt = [&](std::int32_t index) {
    TAGPendingExpansions pending;
    return TAGResourceUtil::expandIthValue(index, *resource, table, pending);
  };

  const auto reference = expandAt(page);
  EXPECT_EQ(reference->type(), TAGPValue_TypeMacroReference);
  EXPECT_EQ(reference->macroReference(), "page");
  EXPECT_TRUE(reference->containsReferences());
  EXPECT_EQ(reference->escapingArray()->count(), 1u);
  EXPECT_EQ(reference->escapingArray()->int32AtIndex(0), TAGPValue_EscapingEscapeUri);
  EXPECT_FALSE(reference->hasExtension(TAGPServingValue::ext()));

  EXPECT_EQ(expandAt(numbered)->macroReference(), "5");
  // The integer name is rendered as text; the flag stays false because the raw source never set
  // it.
  EXPECT_FALSE(expandAt(numbered)->containsReferences());  // only what the source says

  const auto expandedMap = expandAt(map);
  ASSERT_EQ(expandedMap->mapKeyArray()->count(), 2u);
  EXPECT_EQ(elementOf(expandedMap->mapKeyArray(), 0)->string(), "k");
  // The map's value is the very object expandAt(page) returned, taken from the shared table.
  EXPECT_EQ(elementOf(expandedMap->mapValueArray(), 0), reference);
  EXPECT_EQ(elementOf(expandedMap->mapKeyArray(), 1)->string(), "j");
  EXPECT_EQ(elementOf(expandedMap->mapValueArray(), 1)->integer(), 2);
  EXPECT_TRUE(expandedMap->containsReferences());

  const auto expandedTokens = expandAt(tokens);
  EXPECT_EQ(expandedTokens->type(), TAGPValue_TypeTemplateValue);
  EXPECT_EQ(elementOf(expandedTokens->templateTokenArray(), 1), reference);
  EXPECT_EQ(log.errors(), Lines{});
}

TEST_F(TAGResourceUtilTest, AValueBuilderKeepsTypeEscapingsAndATrueReferenceFlagOnly) {
  auto source = fvtest::stringValue("text");
  source->escapingArray()->addInt32(TAGPValue_EscapingEscapeHtml);
  // Set explicitly to false, to show that a false flag is not copied even when the field is
  // present.
  source->setContainsReferences(false);
  const auto plain = TAGResourceUtil::valueBuilderBasedOnValue(*source);
  EXPECT_EQ(plain->type(), TAGPValue_TypeString);
  EXPECT_FALSE(plain->hasString());
  EXPECT_FALSE(plain->hasContainsReferences());
  EXPECT_EQ(plain->escapingArray()->count(), 1u);
  // Equal counts but different array objects: the escapings were copied, not shared.
  EXPECT_NE(plain->escapingArray(), source->escapingArray());

  source->setContainsReferences(true);
  EXPECT_TRUE(TAGResourceUtil::valueBuilderBasedOnValue(*source)->containsReferences());
}

TEST_F(TAGResourceUtilTest, PushAfterEvaluateIsHeldApartFromTheProperties) {
  ContainerResourceBuilder b;
  const auto push = b.map({{b.string("event"), b.string("pushed")}});
  b.macro("m", "_c", {{"value", b.string("v")}, {"push_after_evaluate", push}});
  const auto resource = expand(b);
  ASSERT_NE(resource, nullptr);

  const auto& macro = resource->macrosByName("m")->front();
  // The push key is absent from the properties even though the macro declared it.
  EXPECT_EQ(macro->propertyForKey("push_after_evaluate"), nullptr);
  ASSERT_NE(macro->pushAfterEvaluate(), nullptr);
  EXPECT_EQ(macro->pushAfterEvaluate()->type(), TAGPValue_TypeMap);
  EXPECT_EQ(elementOf(macro->pushAfterEvaluate()->mapValueArray(), 0)->string(), "pushed");
  EXPECT_EQ(macro->properties()->keys(), (std::vector<std::string>{"function", "instance_name", "value"}));
}

TEST_F(TAGResourceUtilTest, ABuiltResourceReadBackExpandsToCallsRulesAndMacrosByObject) {
  ContainerResourceBuilder b;
  const auto event = b.macro("event", "_e");
  const auto page = b.macro("page", "_c", {{"value", b.string("home")}});
  const auto otherPage = b.macro("page", "_c", {{"value", b.string("away")}});
  const auto isClick = b.predicate("_eq", {{"arg1", b.string("click")}, {"arg0", b.macroReference("event")}});
  const auto isDebug = b.predicate("_eq", {{"arg0", b.macroReference("debug")}, {"arg1", b.boolean(true)}});
  const auto pixel = b.tag("_img", {{"url", b.templateValue({b.string("https://p.test/?page="),
                                                            b.macroReference("page", {TAGPValue_EscapingEscapeUri})})}});
  const auto write = b.tag("_dlw", {{"value", b.list({b.integer(1), b.string("two")})}});
  b.rule({.positivePredicates = {isClick},
          .negativePredicates = {isDebug},
          .addTags = {pixel, write},
          .addMacros = {event, otherPage}});
  // Naming the same predicate twice yields the same call object twice.
  b.rule({.positivePredicates = {isClick, isClick}, .removeTags = {write}, .removeMacros = {page}});
  b.setVersion("9");

  // Serialised and parsed back, so the test covers the wire form rather than the builder's
  // objects.
  const auto parsed = ContainerResourceBuilder::parse(b.data());
  const auto resource = TAGResourceUtil::expandResource(*parsed);
  ASSERT_EQ(resource->rules().size(), 2u);
  const auto& first = *resource->rules()[0];
  const auto& second = *resource->rules()[1];
  const auto& pages = *resource->macrosByName("page");
  ASSERT_EQ(pages.size(), 2u);

  // Rules hold the very calls, in the order they name them.
  EXPECT_EQ(first.addMacros(), (TAGExpandedRule::Calls{resource->macrosByName("event")->front(), pages[1]}));
  // Index-based lookup keeps the two same-named macros apart: the first rule adds the second
  // "page" macro, and the second rule removes the first.
  EXPECT_EQ(second.removeMacros(), TAGExpandedRule::Calls{pages[0]});
  EXPECT_EQ(second.positivePredicates(), (TAGExpandedRule::Calls{first.positivePredicates()[0],
                                                                  first.positivePredicates()[0]}));
  EXPECT_EQ(second.removeTags(), TAGExpandedRule::Calls{first.addTags()[1]});
  EXPECT_TRUE(second.negativePredicates().empty());

  // Each call's properties are the named values, in the builder's order.
  const auto click = first.positivePredicates()[0];
  // Keys keep the order the builder wrote them rather than being sorted: arg1 comes before arg0.
  EXPECT_EQ(click->properties()->keys(), (std::vector<std::string>{"function", "arg1", "arg0"}));
  EXPECT_EQ(click->propertyForKey("function")->functionId(), "_eq");
  EXPECT_EQ(click->propertyForKey("arg1")->string(), "click");
  EXPECT_EQ(click->propertyForKey("arg0")->macroReference(), "event");
  EXPECT_EQ(first.negativePredicates()[0]->propertyForKey("arg1")->boolean(), true);

  // Template tokens resolve in order: the literal prefix first, then the page reference.
  const auto url = first.addTags()[0]->propertyForKey("url");
  EXPECT_EQ(url->type(), TAGPValue_TypeTemplateValue);
  EXPECT_TRUE(url->containsReferences());
  EXPECT_EQ(elementOf(url->templateTokenArray(), 0)->string(), "https://p.test/?page=");
  EXPECT_EQ(elementOf(url->templateTokenArray(), 1)->macroReference(), "page");
  const auto list = first.addTags()[1]->propertyForKey("value");
  EXPECT_EQ(elementOf(list->listItemArray(), 0)->integer(), 1);
  EXPECT_EQ(elementOf(list->listItemArray(), 1)->string(), "two");

  EXPECT_EQ(pages[0]->propertyForKey("value")->string(), "home");
  EXPECT_EQ(pages[1]->propertyForKey("value")->string(), "away");
  EXPECT_EQ(pages[0]->properties()->keys(), (std::vector<std::string>{"function", "instance_name", "value"}));
  EXPECT_EQ(resource->version(), "9");
  EXPECT_EQ(log.errors(), Lines{});
}

}  // namespace
}  // namespace fv
