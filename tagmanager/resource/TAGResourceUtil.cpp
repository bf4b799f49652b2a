/*
 * Resolves every index of a parsed container resource into shared objects and builds the expanded
 * resource from them. expandResource first expands every value into a table holding one slot per
 * resource value. It then turns tags, predicates and macros into calls whose properties read that
 * table, and finally builds rules that pick those calls by index. expandIthValue recurses through
 * list items, map keys and values, template tokens and macro names. It caches each result so a
 * shared value is built once, tracks the indices on the current path to refuse cycles and deep
 * nesting, and sums tree sizes to refuse oversized values. Every refusal goes through logAndThrow.
 */
#include "tagmanager/resource/TAGResourceUtil.h"

#include <algorithm>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/values/TAGTypes.h"
#include "tagmanager/values/TAGTypesInternal.h"

namespace fv {

namespace {

// The property key that expandFunctionCall diverts into the call's push value instead of its
// property list; the key text must match it exactly.
constexpr std::string_view kPushAfterEvaluateKey = "push_after_evaluate";

// An index as the resource stores it. A negative one becomes a number far
// beyond any table, so the bounds check refuses it.
std::size_t indexFrom(std::int32_t stored) { return static_cast<std::size_t>(static_cast<std::int64_t>(stored)); }

// Element `index` of one of the resource's message tables, through the
// bounds check. Parsing only ever puts messages of the field's class there;
// anything else is refused like a broken index.
template <class T>
const T& messageAt(const TAGPBArray& array, std::size_t index, std::string_view listName) {
  // Checked before the cast, so a broken index raises the out-of-bounds line naming `listName`
  // instead of reading past the table.
  TAGResourceUtil::objectWithTAGPBArrayBoundsCheck(array, index, listName);
  const auto* message = dynamic_cast<const T*>(array.objectPointerAtIndex(index));
  if (!message) TAGResourceUtil::logAndThrow(platform::format("Invalid entry %lu in %@", index, listName));
  return *message;
}

// Calls `each` with every index of an int32 table, as an unsigned index.
template <class Each>
void forEachIndex(const TAGPBArray& indices, Each each) {
  // Each stored int32 goes through indexFrom, so a stored -1 reaches `each` as
  // 18446744073709551615 and fails the caller's bounds check.
  for (std::size_t i = 0; i < indices.count(); ++i) each(indexFrom(indices.int32AtIndex(i)));
}

// Used both by the pending-path check in expandIthValue and by the depth check in TreeSize, so
// either way the same line is logged, naming the value being expanded.
[[noreturn]] void refuseTooDeep(std::size_t index) {
  TAGResourceUtil::logAndThrow(
      platform::format("Value references nested deeper than %u levels.  Current value reference: %lu.",
                       TAGResourceUtil::kMaxValueDepth, index));
}

// The tree of a composite value, grown by each element as it expands.
class TreeSize {
 public:
  // Starts at one node and depth 1 for the value itself; `index_` only labels the error lines.
  explicit TreeSize(std::size_t index) : index_(index) {}

  // Both figures of the element are within their bounds, so neither sum
  // can wrap before the check below refuses it.
  void add(const TAGExpandedValueSlot& element) {
    nodes_ += element.nodes;
    // The element sits one level below this value: elements of depth 3 and 1 give this value depth
    // 4.
    depth_ = std::max(depth_, element.depth + 1);
    // Example: a list naming twice an element of 524287 nodes reaches 524288 after the first add
    // and 1048575 after the second, which raises.
    if (nodes_ > TAGResourceUtil::kMaxValueNodes)
      TAGResourceUtil::logAndThrow(
          platform::format("Value expands to more than %lu nodes.  Current value reference: %lu.",
                           TAGResourceUtil::kMaxValueNodes, index_));
    if (depth_ > TAGResourceUtil::kMaxValueDepth) refuseTooDeep(index_);
  }
  std::uint64_t nodes() const { return nodes_; }
  std::uint32_t depth() const { return depth_; }

 private:
  std::size_t index_;
  std::uint64_t nodes_ = 1;
  std::uint32_t depth_ = 1;
};

// Expands the values that `indices` name and appends them to `into`.
void appendExpansions(const TAGPBArray& indices, TAGPBMutableArray& into, const TAGPResource& resource,
                      TAGExpandedValueTable& expandedValues, TAGPendingExpansions& pendingExpansions,
                      TreeSize& tree) {
  // The element's slot is read only after expandIthValue has filled it. A shared element that came
  // from the cache therefore still adds its full node count and depth each time it occurs.
  forEachIndex(indices, [&](std::size_t element) {
    auto expanded = TAGResourceUtil::expandIthValue(element, resource, expandedValues, pendingExpansions);
    tree.add(expandedValues[element]);
    into.addObject(tag_detail::boxed(std::move(expanded)));
  });
}

}  // namespace

// Copies the ascending set into a platform array and wraps its printed form in braces; this is the
// text the cycle error embeds.
std::string TAGPendingExpansions::description() const {
  platform::Array indices(indices_.begin(), indices_.end());
  return std::string("{").append(platform::Value(std::move(indices)).description()).append("}");
}

std::shared_ptr<TAGExpandedResource> TAGResourceUtil::expandResource(const TAGPResource& resource) {
  // Sized to the resource's value table up front. Each value gets a fresh pending set because
  // every top-level expansion starts a new path, while the shared table lets later values reuse
  // earlier results.
  TAGExpandedValueTable expandedValues(resource.valueArray()->count());
  for (std::size_t i = 0; i < expandedValues.size(); ++i) {
    TAGPendingExpansions pendingExpansions;
    expandIthValue(i, resource, expandedValues, pendingExpansions);
  }

  // Calls are expanded only after every value, so each property can read its already filled slot
  // from a read-only table.
  auto expandCalls = [&](const TAGPBArray& calls, std::string_view listName) {
    TAGExpandedRule::Calls expanded;
    expanded.reserve(calls.count());
    for (std::size_t i = 0; i < calls.count(); ++i)
      expanded.push_back(expandFunctionCall(messageAt<TAGPFunctionCall>(calls, i, listName), resource,
                                            expandedValues, i));
    return expanded;
  };
  // Built before any rule, because rules refer to these calls by index into these vectors.
  const auto tags = expandCalls(*resource.tagArray(), "tags");
  const auto predicates = expandCalls(*resource.predicateArray(), "predicates");
  const auto macros = expandCalls(*resource.macroArray(), "macros");

  auto builder = TAGExpandedResource::builder();
  // Every macro is registered with the builder, whether or not a rule names it.
  for (const auto& macro : macros) builder.addMacro(macro);
  const auto rules = resource.ruleArray();
  for (std::size_t i = 0; i < rules->count(); ++i)
    builder.addRule(expandRule(messageAt<TAGPRule>(*rules, i, "rules"), tags, macros, predicates));
  builder.setVersion(resource.version());
  builder.setResourceFormatVersion(resource.resourceFormatVersion());
  return builder.build();
}

std::shared_ptr<TAGPValue> TAGResourceUtil::valueBuilderBasedOnValue(const TAGPValue& value) {
  auto result = TAGPValue::message();
  result->setType(value.type());
  // Escapings are appended into the new value's own array rather than sharing the source's.
  const auto escapings = value.escapingArray();
  if (escapings->count() > 0) result->escapingArray()->appendArray(escapings.get());
  // Set only when true, so a false source leaves the field unset on the copy.
  if (value.containsReferences()) result->setContainsReferences(true);
  return result;
}

std::shared_ptr<TAGPValue> TAGResourceUtil::expandIthValue(std::size_t index, const TAGPResource& resource,
                                                           TAGExpandedValueTable& expandedValues,
                                                           TAGPendingExpansions& pendingExpansions) {
  // Checked before the cache lookup, because a value still mid-expansion on this path has an empty
  // slot. Example: value 1 lists value 2, whose macro name is value 1; when 1 is reached again,
  // pending holds {1, 2}.
  if (pendingExpansions.contains(index))
    logAndThrow(platform::format("Value cycle detected.  Current value reference: %lu.  Previous value references: %@.",
                                 index, pendingExpansions));
  const auto values = resource.valueArray();
  // Checked against the resource's table, so an element index past it raises with the list name
  // "value".
  const platform::Value& boxedValue = objectWithTAGPBArrayBoundsCheck(*values, index, "value");
  // Grows a table passed in shorter than the value list, so the slot read below exists.
  if (expandedValues.size() < values->count()) expandedValues.resize(values->count());
  // A filled slot is returned as is, before the depth check, so a shared value is expanded only
  // once however many places name it.
  if (expandedValues[index].value) return expandedValues[index].value;

  const auto value = boxedValue.asObject<TAGPValue>();
  if (!value) logAndThrow(platform::format("Invalid value: %@", boxedValue));
  // Each pending expansion is a level of recursion here.
  if (pendingExpansions.size() >= kMaxValueDepth) refuseTooDeep(index);
  pendingExpansions.insert(index);

  TreeSize tree(index);
  std::shared_ptr<TAGPValue> result;
  switch (value->type()) {
    case TAGPValue_TypeString:
    case TAGPValue_TypeFunctionId:
    case TAGPValue_TypeInteger:
    // Scalars need no expansion: the slot holds the resource's own value object, shared by every
    // referrer.
    case TAGPValue_TypeBoolean: result = value; break;
    case TAGPValue_TypeList: {
      const auto serving = servingValue(*value);
      // The copy keeps type, escapings and reference flag; the expanded elements then take the
      // place of the serving form's indices.
      result = valueBuilderBasedOnValue(*value);
      appendExpansions(*serving->listItemArray(), *result->listItemArray(), resource, expandedValues,
                       pendingExpansions, tree);
      break;
    }
    case TAGPValue_TypeMap: {
      const auto serving = servingValue(*value);
      const auto keys = serving->mapKeyArray();
      const auto mapValues = serving->mapValueArray();
      // Checked before any element is expanded, so an uneven map raises without touching its
      // elements.
      if (keys->count() != mapValues->count())
        logAndThrow(platform::format("Uneven map keys (%lu) and map values (%lu)", keys->count(), mapValues->count()));
      result = valueBuilderBasedOnValue(*value);
      // Keys are expanded before values and both count toward one tree, so a map of one key and
      // one value has at least three nodes.
      appendExpansions(*keys, *result->mapKeyArray(), resource, expandedValues, pendingExpansions, tree);
      appendExpansions(*mapValues, *result->mapValueArray(), resource, expandedValues, pendingExpansions, tree);
      break;
    }
    case TAGPValue_TypeMacroReference: {
      const auto serving = servingValue(*value);
      if (!serving->hasMacroNameReference()) logAndThrow("Missing macro name reference");
      // The name is text in the expanded value; the name's own value is no
      // part of its tree.
      const auto name =
          expandIthValue(indexFrom(serving->macroNameReference()), resource, expandedValues, pendingExpansions);
      result = valueBuilderBasedOnValue(*value);
      // valueToString renders a non-string name as text, so an integer name of 5 becomes "5".
      result->setMacroReference(TAGTypes::valueToString(name)->asString());
      break;
    }
    case TAGPValue_TypeTemplateValue: {
      const auto serving = servingValue(*value);
      result = valueBuilderBasedOnValue(*value);
      appendExpansions(*serving->templateTokenArray(), *result->templateTokenArray(), resource, expandedValues,
                       pendingExpansions, tree);
      break;
    }
    case TAGPValue_TypeTagReference:
      // Logged as a warning before the shared refusal below, so the log receives both lines.
      TAGLog::warning("Tag type of TagReference shouldn't be present");
      [[fallthrough]];
    default: logAndThrow(platform::format("Invalid value: %@", value));
  }

  // Stored only after every element succeeded; a raise leaves the slot empty and the resource
  // refused.
  expandedValues[index] = {result, tree.nodes(), tree.depth()};
  // Removing the index lets a later sibling that shares this value reach the cache rather than be
  // reported as a cycle.
  pendingExpansions.erase(index);
  return result;
}

std::shared_ptr<TAGPServingValue> TAGResourceUtil::servingValue(const TAGPValue& value) {
  // Composite values carry their element indices only in this extension; a value lacking it raises
  // rather than expanding as empty.
  if (!value.hasExtension(TAGPServingValue::ext())) logAndThrow("Expected a ServingValue and didn't get one");
  return value.getExtension(TAGPServingValue::ext()).asObject<TAGPServingValue>();
}

std::shared_ptr<TAGExpandedFunctionCall> TAGResourceUtil::expandFunctionCall(
    const TAGPFunctionCall& call, const TAGPResource& resource, const TAGExpandedValueTable& expandedValues,
    std::size_t /*index*/) {
  auto builder = TAGExpandedFunctionCall::builder();
  const auto properties = resource.propertyArray();
  const auto keys = resource.keyArray();
  // Each entry is an index into the resource's property table; each property holds one index into
  // the key table and one into the value table.
  forEachIndex(*call.propertyArray(), [&](std::size_t propertyIndex) {
    const auto& property = messageAt<TAGPProperty>(*properties, propertyIndex, "properties");
    const platform::Value keyValue = objectWithTAGPBArrayBoundsCheck(*keys, indexFrom(property.key()), "keys");
    const std::string& key = keyValue.asString();
    // Reads the expanded slot, not the raw value, checked under the name "values"; every slot is
    // filled because expandResource expands all values first.
    const auto& value = objectWithNSArrayBoundsCheck(expandedValues, indexFrom(property.value()), "values").value;
    if (key == kPushAfterEvaluateKey)
      builder.setPushAfterEvaluate(value);
    else
      builder.addPropertyWithValue(value, key);
  });
  return builder.build();
}

std::shared_ptr<TAGExpandedRule> TAGResourceUtil::expandRule(const TAGPRule& rule, const TAGExpandedRule::Calls& tags,
                                                             const TAGExpandedRule::Calls& macros,
                                                             const TAGExpandedRule::Calls& predicates) {
  auto builder = TAGExpandedRule::builder();
  using Add = void (TAGExpandedRuleBuilder::*)(std::shared_ptr<TAGExpandedFunctionCall>);
  // All six lists of a rule go through this helper, with the builder method passed as a member
  // pointer and `listName` naming the list in the error.
  auto fill = [&](const TAGPBArray& indices, const TAGExpandedRule::Calls& list, std::string_view listName, Add add) {
    forEachIndex(indices, [&](std::size_t index) { (builder.*add)(objectWithNSArrayBoundsCheck(list, index, listName)); });
  };
  // Both predicate lists index the same vector, so one call object can appear in a rule several
  // times.
  fill(*rule.positivePredicateArray(), predicates, "predicates", &TAGExpandedRuleBuilder::addPositivePredicate);
  fill(*rule.negativePredicateArray(), predicates, "predicates", &TAGExpandedRuleBuilder::addNegativePredicate);
  fill(*rule.addTagArray(), tags, "tags", &TAGExpandedRuleBuilder::addAddTag);
  fill(*rule.removeTagArray(), tags, "tags", &TAGExpandedRuleBuilder::addRemoveTag);
  fill(*rule.addMacroArray(), macros, "macros", &TAGExpandedRuleBuilder::addAddMacro);
  fill(*rule.removeMacroArray(), macros, "macros", &TAGExpandedRuleBuilder::addRemoveMacro);
  return builder.build();
}

platform::Value TAGResourceUtil::objectWithTAGPBArrayBoundsCheck(const TAGPBArray& array, std::size_t index,
                                                                        std::string_view listName) {
  // An index equal to the count is already out: with 7 keys, index 7 raises.
  if (index >= array.count()) logAndThrow(outOfBounds(index, listName));
  return array.objectAtIndex(index);
}

void TAGResourceUtil::logAndThrow(std::string_view message) {
  TAGLog::error(message);
  // The exception carries only the fixed name and reason, so the specific cause lives only in the
  // error log line.
  throw platform::Exception(std::string(kInvalidResourceException), std::string(kInvalidResourceReason));
}

std::string TAGResourceUtil::outOfBounds(std::size_t index, std::string_view listName) {
  return platform::format("Index out of bounds detected: %lu in %@", index, listName);
}

}  // namespace fv
