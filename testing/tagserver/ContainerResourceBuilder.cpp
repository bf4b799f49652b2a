/*
 * Builds a TAGPResource by placing an interning layer in front of raw appends. Each raw append
 * writes straight into one of resource_'s tables and returns the new element's index. The typed
 * value helpers make a TAGPValue and send it through value(), which removes duplicates by wire
 * bytes. Composite helpers attach a serving extension through servingValue and copy
 * containsReferences up from elements already in the table. Calls turn named properties into
 * interned key and property indices before rawCall appends them, while rules copy their indices
 * unchecked. build() and data() read the tables as they stand at that moment.
 */
#include "testing/tagserver/ContainerResourceBuilder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace fvtest {

namespace {

using fv::TAGPValue;

// Only the type is set; each caller fills the field that matches that type.
std::shared_ptr<TAGPValue> newValue(fv::TAGPValue_Type type) {
  auto value = TAGPValue::message();
  value->setType(type);
  return value;
}

// Upcasts the message to platform::Object so it can be stored in the generic mutable arrays.
platform::Value boxed(std::shared_ptr<fv::TAGPBGeneratedMessage> message) {
  return platform::Value(std::shared_ptr<platform::Object>(std::move(message)));
}

void appendIndices(fv::TAGPBMutableArray& array, const std::vector<std::int32_t>& indices) {
  for (std::int32_t index : indices) array.addInt32(index);
}

}  // namespace

// Starts with an empty resource, so every table hands out indices from 0.
ContainerResourceBuilder::ContainerResourceBuilder() : resource_(fv::TAGPResource::message()) {}

// --- Values.

std::int32_t ContainerResourceBuilder::string(std::string text) {
  auto value = newValue(fv::TAGPValue_TypeString);
  value->setString(std::move(text));
  return this->value(std::move(value));
}

std::int32_t ContainerResourceBuilder::integer(std::int64_t integer) {
  auto value = newValue(fv::TAGPValue_TypeInteger);
  value->setInteger(integer);
  return this->value(std::move(value));
}

std::int32_t ContainerResourceBuilder::boolean(bool boolean) {
  auto value = newValue(fv::TAGPValue_TypeBoolean);
  value->setBoolean(boolean);
  return this->value(std::move(value));
}

std::int32_t ContainerResourceBuilder::functionId(std::string functionId) {
  auto value = newValue(fv::TAGPValue_TypeFunctionId);
  value->setFunctionId(std::move(functionId));
  return this->value(std::move(value));
}

std::int32_t ContainerResourceBuilder::list(std::vector<std::int32_t> items) {
  // Only items already in the value table are looked at. For example, in
  // list({macroReference("e"), string("x")}) the first item carries the flag, so the list does
  // too.
  const bool references = std::ranges::any_of(items, [&](std::int32_t item) { return containsReferences(item); });
  return composite(fv::TAGPValue_TypeList, {.listItems = std::move(items)}, references);
}

std::int32_t ContainerResourceBuilder::map(std::vector<std::pair<std::int32_t, std::int32_t>> entries) {
  // Pairs are split into parallel arrays in order: {(k0,v0),(k1,v1)} gives mapKeys [k0,k1] and
  // mapValues [v0,v1].
  Serving serving;
  bool references = false;
  for (const auto& [key, value] : entries) {
    serving.mapKeys.push_back(key);
    serving.mapValues.push_back(value);
    references = references || containsReferences(key) || containsReferences(value);
  }
  return composite(fv::TAGPValue_TypeMap, serving, references);
}

std::int32_t ContainerResourceBuilder::templateValue(std::vector<std::int32_t> tokens) {
  const bool references = std::ranges::any_of(tokens, [&](std::int32_t token) { return containsReferences(token); });
  return composite(fv::TAGPValue_TypeTemplateValue, {.templateTokens = std::move(tokens)}, references);
}

std::int32_t ContainerResourceBuilder::macroReference(std::string name, std::vector<fv::TAGPValue_Escaping> escapings) {
  // The name is interned as a string value first, so macroReference("event") shares that entry
  // with string("event"), which gets the lower index.
  auto value = servingValue(fv::TAGPValue_TypeMacroReference, {.macroNameReference = string(std::move(name))});
  for (auto escaping : escapings) value->escapingArray()->addInt32(escaping);
  // Always set, because this flag is what makes composites that contain the reference report
  // references.
  value->setContainsReferences(true);
  return this->value(std::move(value));
}

std::int32_t ContainerResourceBuilder::value(std::shared_ptr<TAGPValue> value) {
  // Interning keys on serialized bytes. A second string("click") encodes identically and gets the
  // first one's index back, while the same text with other escapings or flags becomes a new entry.
  const platform::Bytes wire = value->data();
  // The placeholder 0 is replaced only on insertion, so the table grows only for a wire form not
  // seen before.
  auto [entry, added] = values_.try_emplace(std::string(wire.begin(), wire.end()), 0);
  if (added) entry->second = rawValue(std::move(value));
  return entry->second;
}

std::int32_t ContainerResourceBuilder::composite(fv::TAGPValue_Type type, const Serving& serving,
                                                 bool containsReferences) {
  auto value = servingValue(type, serving);
  // Set only when true; otherwise the field stays as servingValue left it.
  if (containsReferences) value->setContainsReferences(true);
  return this->value(std::move(value));
}

bool ContainerResourceBuilder::containsReferences(std::int32_t valueIndex) const {
  const auto values = resource_->valueArray();
  // A negative or out-of-range index, which raw mode can produce, counts as no reference instead
  // of reading past the table.
  if (valueIndex < 0 || static_cast<std::size_t>(valueIndex) >= values->count()) return false;
  return values->objectAtIndex(static_cast<std::size_t>(valueIndex)).asObject<TAGPValue>()->containsReferences();
}

// --- Calls and rules.

std::int32_t ContainerResourceBuilder::macro(std::string name, std::string functionId, const Properties& properties) {
  // The function id is a FunctionId-typed value, so it stays a separate entry from a string with
  // the same text.
  Properties all{{"function", this->functionId(std::move(functionId))}, {"instance_name", string(std::move(name))}};
  all.insert(all.end(), properties.begin(), properties.end());
  return call(CallList::Macros, all);
}

std::int32_t ContainerResourceBuilder::tag(std::string functionId, const Properties& properties) {
  Properties all{{"function", this->functionId(std::move(functionId))}};
  all.insert(all.end(), properties.begin(), properties.end());
  return call(CallList::Tags, all);
}

std::int32_t ContainerResourceBuilder::predicate(std::string functionId, const Properties& properties) {
  Properties all{{"function", this->functionId(std::move(functionId))}};
  all.insert(all.end(), properties.begin(), properties.end());
  return call(CallList::Predicates, all);
}

// Each (name, value index) pair goes through property(), so identical properties on different
// calls share one property entry.
std::int32_t ContainerResourceBuilder::call(CallList list, const Properties& properties) {
  std::vector<std::int32_t> indices;
  indices.reserve(properties.size());
  for (const auto& [name, value] : properties) indices.push_back(property(name, value));
  return rawCall(list, indices);
}

std::int32_t ContainerResourceBuilder::rule(const Rule& rule) {
  auto message = fv::TAGPRule::message();
  appendIndices(*message->positivePredicateArray(), rule.positivePredicates);
  appendIndices(*message->negativePredicateArray(), rule.negativePredicates);
  appendIndices(*message->addTagArray(), rule.addTags);
  appendIndices(*message->removeTagArray(), rule.removeTags);
  appendIndices(*message->addMacroArray(), rule.addMacros);
  appendIndices(*message->removeMacroArray(), rule.removeMacros);
  // Returns the rule's position; the predicate, tag and macro indices are not checked.
  return append(*resource_->ruleArray(), boxed(std::move(message)));
}

void ContainerResourceBuilder::setVersion(std::string version) { resource_->setVersion(std::move(version)); }

void ContainerResourceBuilder::setResourceFormatVersion(std::int32_t version) {
  resource_->setResourceFormatVersion(version);
}

// --- Raw mode.

std::int32_t ContainerResourceBuilder::rawKey(std::string key) {
  // Bypasses keys_. After rawKey("x") twice, key("x") still appends a third entry.
  return append(*resource_->keyArray(), platform::Value(std::move(key)));
}

std::int32_t ContainerResourceBuilder::rawValue(std::shared_ptr<TAGPValue> value) {
  return append(*resource_->valueArray(), boxed(std::move(value)));
}

std::int32_t ContainerResourceBuilder::rawProperty(std::int32_t key, std::int32_t value) {
  auto property = fv::TAGPProperty::message();
  property->setKey(key);
  property->setValue(value);
  return append(*resource_->propertyArray(), boxed(std::move(property)));
}

std::int32_t ContainerResourceBuilder::rawCall(CallList list, const std::vector<std::int32_t>& properties) {
  auto call = fv::TAGPFunctionCall::message();
  // The call's kind is its "function" property; this required field only
  // points at that property, as a server writes it.
  call->setFunction(properties.empty() ? 0 : properties.front());
  // The full list, including the "function" property, goes into the property array, so that
  // property is both the call's function and its first property.
  appendIndices(*call->propertyArray(), properties);
  // Any list other than Macros or Tags selects the predicate table.
  const auto calls = list == CallList::Macros ? resource_->macroArray()
                     : list == CallList::Tags ? resource_->tagArray()
                                              : resource_->predicateArray();
  return append(*calls, boxed(std::move(call)));
}

// Static, and does not touch any resource, so a test can build a value and hand it to rawValue
// unchanged.
std::shared_ptr<TAGPValue> ContainerResourceBuilder::servingValue(fv::TAGPValue_Type type, const Serving& serving) {
  auto value = newValue(type);
  auto indices = fv::TAGPServingValue::message();
  appendIndices(*indices->listItemArray(), serving.listItems);
  appendIndices(*indices->mapKeyArray(), serving.mapKeys);
  appendIndices(*indices->mapValueArray(), serving.mapValues);
  appendIndices(*indices->templateTokenArray(), serving.templateTokens);
  // Set only when present; an index of 0 would otherwise point at a real value.
  if (serving.macroNameReference) indices->setMacroNameReference(*serving.macroNameReference);
  // The indices live in the TAGPServingValue extension, so reading them back needs parse() with
  // its registry.
  value->setExtension(fv::TAGPServingValue::ext(), std::move(indices));
  return value;
}

// --- Interned keys and properties.

std::int32_t ContainerResourceBuilder::key(std::string key) {
  // keys_ stores its own copy of the text before the local is moved into rawKey.
  auto [entry, added] = keys_.try_emplace(key, 0);
  if (added) entry->second = rawKey(std::move(key));
  return entry->second;
}

std::int32_t ContainerResourceBuilder::property(std::string key, std::int32_t value) {
  const std::int32_t keyIndex = this->key(std::move(key));
  // Interned by the (key index, value index) pair, so the same key with a different value index
  // becomes a separate property.
  auto [entry, added] = properties_.try_emplace({keyIndex, value}, 0);
  if (added) entry->second = rawProperty(keyIndex, value);
  return entry->second;
}

// Counts raw and interned values alike.
std::int32_t ContainerResourceBuilder::nextValueIndex() const {
  return static_cast<std::int32_t>(resource_->valueArray()->count());
}

// --- Results.

std::shared_ptr<fv::TAGPResource> ContainerResourceBuilder::build() const { return resource_->copy(); }

// Serializes the resource as it currently stands.
platform::Bytes ContainerResourceBuilder::data() const { return resource_->data(); }

// The serving extension's registry is passed so composite values come back with their index lists
// recognised.
std::shared_ptr<fv::TAGPResource> ContainerResourceBuilder::parse(const platform::Bytes& data) {
  return fv::TAGPResource::parseFromData(data, fv::TAGPServingRoot::extensionRegistry());
}

// Refuses once the count reaches INT32_MAX, so every returned index fits std::int32_t.
std::int32_t ContainerResourceBuilder::append(fv::TAGPBMutableArray& array, platform::Value element) {
  if (array.count() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("ContainerResourceBuilder: table full");
  // The index is the count before the append, so the first element gets 0.
  const auto index = static_cast<std::int32_t>(array.count());
  array.addObject(std::move(element));
  return index;
}

}  // namespace fvtest
