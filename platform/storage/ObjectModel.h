#pragma once
// ObjectModel describes what an object store (ObjectContext) keeps: its
// entities, each with a name, the name of the class its objects stand for
// and typed attributes. A model is written down as data, the way the
// platform's object-model editor saves it: a dictionary with "entities",
// each entity a dictionary of "name", "managedObjectClassName" and
// "properties", each property a dictionary of "name", "attributeType" (the
// platform's attribute type code), "indexed", "optional" and, for a
// transformable attribute, "attributeValueClassName". withDescription()
// turns that data into the model that the store's tables and indexes are
// made from.
//
// Easy to get wrong: the names in a description become SQL identifiers, so a
// description is accepted only when every name is a plain identifier; an
// unknown key or a value of the wrong kind is refused rather than ignored.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

// The platform's attribute type codes, of the types the stores use.
enum class AttributeType : int {
  Integer16 = 100,
  Integer64 = 300,
  String = 700,
  Date = 900,
  BinaryData = 1000,
  Transformable = 1800,  // any Value the store can write as JSON text
};

struct AttributeDescription {
  std::string name;
  AttributeType attributeType = AttributeType::String;
  bool indexed = false;
  bool optional = true;
  std::string attributeValueClassName;
};

struct EntityDescription {
  std::string name;
  std::string managedObjectClassName;
  std::vector<AttributeDescription> properties;

  // nullptr when the entity has no attribute of that name.
  const AttributeDescription* attribute(std::string_view attributeName) const;

  // A data-format error names what was wrong with the description.
  static Result<EntityDescription> withDescription(const Value& description);
};

struct ObjectModel {
  std::vector<EntityDescription> entities;

  // nullptr when the model has no entity of that name.
  const EntityDescription* entity(std::string_view entityName) const;

  // A data-format error names what was wrong with the description.
  static Result<ObjectModel> withDescription(const Value& description);
  // For a model that is the program's own data: a description it refuses
  // is a programming error (std::logic_error).
  static ObjectModel fromOwnDescription(const Value& description);
};

// Helpers for writing a model description down.
namespace model_description {

// How an attribute is kept: a combination of these.
enum AttributeFlags : unsigned { kRequired = 0, kIndexed = 1, kOptional = 2 };

Value attribute(std::string_view name, AttributeType type, unsigned flags);
// An entity whose objects stand for the class of the same name.
Value entity(std::string_view name, Value properties);
Value model(Value entities);

}  // namespace model_description

}  // namespace platform
