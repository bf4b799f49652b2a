/*
 * Builds the hit store's two object models from hand-written Value descriptions, and parses such
 * descriptions back into typed models. attribute() and entity() write the dictionary shape that
 * attributeWithDescription, entityWithDescription and modelWithDescription read, so a key written
 * on one side must be accepted on the other. Parsing rejects any unknown key, wrongly typed value,
 * unknown type code, non-identifier name or repeated name with a data-format error. model() and
 * oldModel() parse their descriptions once, and throw if that fails.
 */
#include "analytics/LMACoreDataUtil.h"

#include <stdexcept>

#include "platform/core/Format.h"

namespace fv {

using platform::Dictionary;
using platform::Result;
using platform::Value;

namespace {

// How an attribute of the models is kept: a set of these.
enum AttributeFlags : unsigned { kRequired = 0, kIndexed = 1, kOptional = 2 };

// Flags are tested bit by bit, so kRequired (0) sets neither flag, and kIndexed | kOptional (3)
// sets both. The type is stored as its integer code, which attributeWithDescription checks with
// isKnownType.
Value attribute(std::string_view name, LMAAttributeType type, unsigned flags) {
  return Value::dictionary({{"name", Value(name)},
                            {"attributeType", Value(static_cast<int>(type))},
                            {"indexed", Value((flags & kIndexed) != 0)},
                            {"optional", Value((flags & kOptional) != 0)}});
}

// The class name is always the entity name here; entityWithDescription still reads the two keys
// separately.
Value entity(std::string_view name, Value properties) {
  return Value::dictionary(
      {{"name", Value(name)}, {"managedObjectClassName", Value(name)}, {"properties", std::move(properties)}});
}

// Every parse failure goes through here, so each message starts with "model description: ".
platform::Error invalid(std::string what) { return platform::readFormatError("model description: " + what); }

// Letters, digits and "_", not starting with a digit: safe to quote as an SQL
// identifier, and what the models use.
bool isPlainIdentifier(std::string_view name) {
  // An empty name fails here, which is how a description without a "name" key is rejected.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    // Only ASCII ranges count, so any other byte, including each byte of a multi-byte character,
    // fails the name.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

bool isKnownType(std::int64_t code) {
  // A code other than the five listed falls through to false, so a description with any other
  // attributeType number is rejected.
  switch (static_cast<LMAAttributeType>(code)) {
    case LMAAttributeType::Integer64:
    case LMAAttributeType::String:
    case LMAAttributeType::Date:
    case LMAAttributeType::BinaryData:
    case LMAAttributeType::Transformable: return true;
  }
  return false;
}

// Keys may come in any order, and a missing key leaves that field at its default. An unknown key,
// or a known key with a value of the wrong kind, fails the whole property. The name is checked
// only after all keys are read.
Result<LMAAttributeDescription> attributeWithDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("a property is not a dictionary");
  LMAAttributeDescription out;
  // Each key is assigned to the attribute of that name.
  for (const auto& [key, value] : description.asDictionary()) {
    if (key == "name" && value.isString()) {
      out.name = value.asString();
    } else if (key == "attributeType" && value.isInt() && isKnownType(value.asInt())) {
      out.attributeType = static_cast<LMAAttributeType>(value.asInt());
    } else if (key == "indexed" && value.isBool()) {
      out.indexed = value.asBool();
    } else if (key == "optional" && value.isBool()) {
      out.optional = value.asBool();
    } else if (key == "attributeValueClassName" && value.isString()) {
      out.attributeValueClassName = value.asString();
    } else {
      return invalid(platform::format("unknown key or bad value for property key '%@'", key));
    }
  }
  if (!isPlainIdentifier(out.name)) return invalid(platform::format("bad attribute name '%@'", out.name));
  return out;
}

LMAObjectModel build(const Value& description) {
  // Uses the same parser as outside descriptions, so the built-in models must pass every rule it
  // enforces.
  auto model = LMACoreDataUtil::modelWithDescription(description);
  // The descriptions are this file's own data; the tests read them.
  if (!model) throw std::logic_error(model.error().description());
  return std::move(model).value();
}

}  // namespace

// Linear scan in declaration order that returns the first match or nullptr. The pointer stays
// valid only while properties is not resized.
const LMAAttributeDescription* LMAEntityDescription::attribute(std::string_view attributeName) const {
  for (const auto& property : properties)
    if (property.name == attributeName) return &property;
  return nullptr;
}

// Linear scan in declaration order; entity names are unique once modelWithDescription has accepted
// the model.
const LMAEntityDescription* LMAObjectModel::entity(std::string_view entityName) const {
  for (const auto& e : entities)
    if (e.name == entityName) return &e;
  return nullptr;
}

Value LMACoreDataUtil::modelDescription() {
  // The attribute helper writes only the name, the type and the two flags, so the value class is
  // added to the dictionary afterwards.
  Value parameters = attribute("parameters", LMAAttributeType::Transformable, kOptional);
  parameters.mutableDictionary().set("attributeValueClassName", "NSDictionary");
  return Value::dictionary(
      {{"entities",
        Value::array({entity("LMAHit", Value::array({
                                           attribute("timestamp", LMAAttributeType::Date, kIndexed | kOptional),
                                           parameters,
                                       }))})}});
}

// kRequired leaves parametersData neither indexed nor optional; every other attribute here is
// indexed, except "string" and "number", which are optional.
Value LMACoreDataUtil::oldModelDescription() {
  return Value::dictionary(
      {{"entities", Value::array({
                        entity("LMAProperty", Value::array({
                                                  attribute("name", LMAAttributeType::String, kIndexed),
                                                  attribute("string", LMAAttributeType::String, kOptional),
                                                  attribute("number", LMAAttributeType::Integer64, kOptional),
                                                  attribute("lmaVersion", LMAAttributeType::String, kIndexed),
                                              })),
                        entity("LMAHit", Value::array({
                                             attribute("timestamp", LMAAttributeType::Date, kIndexed),
                                             attribute("parametersData", LMAAttributeType::BinaryData, kRequired),
                                             attribute("dispatchUrl", LMAAttributeType::String, kIndexed),
                                             attribute("lmaVersion", LMAAttributeType::String, kIndexed),
                                         })),
                    })}});
}

// The models are never destroyed: the analytics thread may still open a
// store while the process runs its static destructors.
const LMAObjectModel& LMACoreDataUtil::model() {
  // A function-local static is initialized once, even when the first calls are concurrent. If
  // build throws, initialization is not complete, and the next call tries again.
  static const auto* current = new LMAObjectModel(build(modelDescription()));
  return *current;
}

const LMAObjectModel& LMACoreDataUtil::oldModel() {
  static const auto* previous = new LMAObjectModel(build(oldModelDescription()));
  return *previous;
}

// An entity without "properties" parses with no attributes. Properties are parsed and checked in
// order, and the first failure is returned unchanged.
Result<LMAEntityDescription> LMACoreDataUtil::entityWithDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("an entity is not a dictionary");
  LMAEntityDescription out;
  for (const auto& [key, value] : description.asDictionary()) {
    if (key == "name" && value.isString()) {
      out.name = value.asString();
    } else if (key == "managedObjectClassName" && value.isString()) {
      out.managedObjectClassName = value.asString();
    } else if (key == "properties" && value.isArray()) {
      for (const Value& property : value.asArray()) {
        auto attribute = attributeWithDescription(property);
        if (!attribute) return attribute.error();
        // The store keeps each object's row number beside its attributes.
        if (attribute->name == "rowId" || out.attribute(attribute->name)) {
          return invalid(platform::format("attribute name '%@' repeated or reserved", attribute->name));
        }
        out.properties.push_back(std::move(*attribute));
      }
    } else {
      return invalid(platform::format("unknown key or bad value for entity key '%@'", key));
    }
  }
  // managedObjectClassName is not checked. The name is checked last, so "name" may come after
  // "properties" in the dictionary.
  if (!isPlainIdentifier(out.name)) return invalid(platform::format("bad entity name '%@'", out.name));
  return out;
}

// Only the "entities" key is allowed, and an empty dictionary gives a model with no entities.
// Entities keep their description order, which the test relies on when it reads entities[0].
Result<LMAObjectModel> LMACoreDataUtil::modelWithDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("the model is not a dictionary");
  LMAObjectModel out;
  for (const auto& [key, value] : description.asDictionary()) {
    if (key != "entities" || !value.isArray()) {
      return invalid(platform::format("unknown key or bad value for model key '%@'", key));
    }
    for (const Value& entityDescription : value.asArray()) {
      auto e = entityWithDescription(entityDescription);
      if (!e) return e.error();
      // Names must be unique across the model, so that entity() finds exactly one entity by name.
      if (out.entity(e->name)) return invalid(platform::format("entity name '%@' repeated", e->name));
      out.entities.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace fv
