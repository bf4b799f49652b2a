#include "analytics/LMACoreDataUtil.h"

namespace fv {

using platform::AttributeType;
using platform::Value;
namespace md = platform::model_description;

Value LMACoreDataUtil::modelDescription() {
  Value parameters = md::attribute("parameters", AttributeType::Transformable, md::kOptional);
  parameters.mutableDictionary().set("attributeValueClassName", "NSDictionary");
  return md::model(Value::array(
      {md::entity("LMAHit", Value::array({
                                md::attribute("timestamp", AttributeType::Date, md::kIndexed | md::kOptional),
                                parameters,
                            }))}));
}

Value LMACoreDataUtil::oldModelDescription() {
  return md::model(Value::array({
      md::entity("LMAProperty", Value::array({
                                    md::attribute("name", AttributeType::String, md::kIndexed),
                                    md::attribute("string", AttributeType::String, md::kOptional),
                                    md::attribute("number", AttributeType::Integer64, md::kOptional),
                                    md::attribute("lmaVersion", AttributeType::String, md::kIndexed),
                                })),
      md::entity("LMAHit", Value::array({
                               md::attribute("timestamp", AttributeType::Date, md::kIndexed),
                               md::attribute("parametersData", AttributeType::BinaryData, md::kRequired),
                               md::attribute("dispatchUrl", AttributeType::String, md::kIndexed),
                               md::attribute("lmaVersion", AttributeType::String, md::kIndexed),
                           })),
  }));
}

// The models are never destroyed: the analytics thread may still open a
// store while the process runs its static destructors.
const platform::ObjectModel& LMACoreDataUtil::model() {
  static const auto* current = new platform::ObjectModel(platform::ObjectModel::fromOwnDescription(modelDescription()));
  return *current;
}

const platform::ObjectModel& LMACoreDataUtil::oldModel() {
  static const auto* previous = new platform::ObjectModel(platform::ObjectModel::fromOwnDescription(oldModelDescription()));
  return *previous;
}

}  // namespace fv
