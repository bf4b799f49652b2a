/*
 * Turns a model description, made of nested Value dictionaries and arrays, into ObjectModel,
 * EntityDescription and AttributeDescription structures, and checks every key, kind of value and
 * name along the way. Parsing runs top-down: ObjectModel::withDescription walks "entities",
 * EntityDescription::withDescription parses each entity, and attributeWithDescription parses each
 * property; a refusal is passed straight back up as a data-format error. Name lookups are linear
 * scans over vectors, and the parsers reuse them to catch repeated names. The model_description
 * helpers build descriptions of the shape the parsers accept.
 */
#include "platform/storage/ObjectModel.h"

#include <stdexcept>

#include "platform/core/Format.h"
#include "platform/core/Try.h"

namespace platform {

namespace {

// Every refusal gets this prefix, so a message shows that the description was the cause.
Error invalid(std::string what) { return readFormatError("model description: " + what); }

// Letters, digits and "_", not starting with a digit: safe to quote as an SQL
// identifier, and what the models use.
bool isPlainIdentifier(std::string_view name) {
  // Only ASCII passes. For example "a_1" is accepted, while "1a", "a b", "" and names with quotes
  // or multibyte UTF-8 are refused.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

bool isKnownType(std::int64_t code) {
  // Only the six listed codes return true. For example 999 falls through to false.
  switch (static_cast<AttributeType>(code)) {
    case AttributeType::Integer16:
    case AttributeType::Integer64:
    case AttributeType::String:
    case AttributeType::Date:
    case AttributeType::BinaryData:
    case AttributeType::Transformable: return true;
  }
  return false;
}

Result<AttributeDescription> attributeWithDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("a property is not a dictionary");
  AttributeDescription out;
  // Each key is assigned to the attribute of that name.
  for (const auto& [key, value] : description.asDictionary()) {
    if (key == "name" && value.isString()) {
      out.name = value.asString();
    } else if (key == "attributeType" && value.isInt() && isKnownType(value.asInt())) {
      out.attributeType = static_cast<AttributeType>(value.asInt());
    } else if (key == "indexed" && value.isBool()) {
      out.indexed = value.asBool();
    } else if (key == "optional" && value.isBool()) {
      out.optional = value.asBool();
    } else if (key == "attributeValueClassName" && value.isString()) {
      out.attributeValueClassName = value.asString();
    } else {
      return invalid(format("unknown key or bad value for property key '%@'", key));
    }
  }
  // The name is checked after the loop because keys can come in any order. A property without
  // "name" keeps an empty name and is refused here.
  if (!isPlainIdentifier(out.name)) return invalid(format("bad attribute name '%@'", out.name));
  return out;
}

}  // namespace

const AttributeDescription* EntityDescription::attribute(std::string_view attributeName) const {
  for (const auto& property : properties)
    if (property.name == attributeName) return &property;
  return nullptr;
}

const EntityDescription* ObjectModel::entity(std::string_view entityName) const {
  for (const auto& e : entities)
    if (e.name == entityName) return &e;
  return nullptr;
}

Result<EntityDescription> EntityDescription::withDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("an entity is not a dictionary");
  EntityDescription out;
  for (const auto& [key, value] : description.asDictionary()) {
    if (key == "name" && value.isString()) {
      out.name = value.asString();
    } else if (key == "managedObjectClassName" && value.isString()) {
      out.managedObjectClassName = value.asString();
    } else if (key == "properties" && value.isArray()) {
      for (const Value& property : value.asArray()) {
        // FERRO_TRY yields the parsed attribute and passes a failure out of this function.
        auto attribute = FERRO_TRY(attributeWithDescription(property));
        // The store keeps each object's row number beside its attributes.
        if (attribute.name == "rowId" || out.attribute(attribute.name)) {
          return invalid(format("attribute name '%@' repeated or reserved", attribute.name));
        }
        out.properties.push_back(std::move(attribute));
      }
    } else {
      return invalid(format("unknown key or bad value for entity key '%@'", key));
    }
  }
  // An entity with no "name" key is refused here, because the empty default is not a plain
  // identifier.
  if (!isPlainIdentifier(out.name)) return invalid(format("bad entity name '%@'", out.name));
  return out;
}

Result<ObjectModel> ObjectModel::withDescription(const Value& description) {
  if (!description.isDictionary()) return invalid("the model is not a dictionary");
  ObjectModel out;
  for (const auto& [key, value] : description.asDictionary()) {
    // "entities" is the only key accepted. An empty dictionary passes and gives a model with no
    // entities.
    if (key != "entities" || !value.isArray()) {
      return invalid(format("unknown key or bad value for model key '%@'", key));
    }
    for (const Value& entityDescription : value.asArray()) {
      auto e = FERRO_TRY(EntityDescription::withDescription(entityDescription));
      // A repeated entity name is refused at its second occurrence.
      if (out.entity(e.name)) return invalid(format("entity name '%@' repeated", e.name));
      out.entities.push_back(std::move(e));
    }
  }
  return out;
}

ObjectModel ObjectModel::fromOwnDescription(const Value& description) {
  auto model = withDescription(description);
  // A refused description becomes a throw carrying the parser's error description.
  if (!model) throw std::logic_error(model.error().description());
  return std::move(model).value();
}

namespace model_description {

// Flags are bits: kIndexed is 1 and kOptional is 2, so kRequired (0) sets neither. For example,
// kIndexed | kOptional writes indexed true and optional true. attributeValueClassName is never
// written.
Value attribute(std::string_view name, AttributeType type, unsigned flags) {
  return Value::dictionary({{"name", Value(name)},
                            {"attributeType", Value(static_cast<int>(type))},
                            {"indexed", Value((flags & kIndexed) != 0)},
                            {"optional", Value((flags & kOptional) != 0)}});
}

Value entity(std::string_view name, Value properties) {
  return Value::dictionary(
      {{"name", Value(name)}, {"managedObjectClassName", Value(name)}, {"properties", std::move(properties)}});
}

Value model(Value entities) { return Value::dictionary({{"entities", std::move(entities)}}); }

}  // namespace model_description

}  // namespace platform
