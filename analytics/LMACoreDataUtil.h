#pragma once
// LMACoreDataUtil keeps the hit store's two object models as data, the way
// they are written down: a dictionary with "entities", each entity a
// dictionary of "name", "managedObjectClassName" and "properties", each
// property a dictionary of "name", "attributeType" (the platform's attribute
// type code), "indexed", "optional" and, for a transformable attribute,
// "attributeValueClassName". From that data it builds the descriptions
// (LMAObjectModel) that the store's tables and indexes are made from
// (LMAObjectContext). Class operations only.
//
// Easy to get wrong: the names in a description become SQL identifiers, so a
// description is accepted only when every name is a plain identifier; an
// unknown key or a value of the wrong kind is refused rather than ignored.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace fv {

// The platform's attribute type codes, of the types the models use.
enum class LMAAttributeType : int {
  Integer64 = 300,
  String = 700,
  Date = 900,
  BinaryData = 1000,
  Transformable = 1800,  // any Value the store can write as JSON text
};

struct LMAAttributeDescription {
  std::string name;
  LMAAttributeType attributeType = LMAAttributeType::String;
  bool indexed = false;
  bool optional = true;
  std::string attributeValueClassName;
};

struct LMAEntityDescription {
  std::string name;
  std::string managedObjectClassName;
  std::vector<LMAAttributeDescription> properties;

  // nullptr when the entity has no attribute of that name.
  const LMAAttributeDescription* attribute(std::string_view attributeName) const;
};

struct LMAObjectModel {
  std::vector<LMAEntityDescription> entities;

  // nullptr when the model has no entity of that name.
  const LMAEntityDescription* entity(std::string_view entityName) const;
};

class LMACoreDataUtil {
 public:
  LMACoreDataUtil() = delete;

  // The model of "lumoanalytics-v3.sql": LMAHit with an indexed optional
  // "timestamp" date and an optional transformable "parameters" dictionary.
  // Built once per process.
  static const LMAObjectModel& model();
  // The model of "lumoanalytics-v2.sql": LMAProperty ("name", "string",
  // "number", "lmaVersion") and LMAHit ("timestamp", "parametersData",
  // "dispatchUrl", "lmaVersion").
  static const LMAObjectModel& oldModel();

  static platform::Value modelDescription();
  static platform::Value oldModelDescription();

  // A data-format error names what was wrong with the description.
  static platform::Result<LMAEntityDescription> entityWithDescription(const platform::Value& description);
  static platform::Result<LMAObjectModel> modelWithDescription(const platform::Value& description);
};

}  // namespace fv
