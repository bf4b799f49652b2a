/*
 * Describes the hit store's schema as a Value, builds from it the one ObjectModel shared by the
 * whole process, opens store files with that model and builds the fetch for stored hits. Contexts
 * opened through contextWithURL and those opened directly on model() therefore agree on the
 * schema. The description helpers only forward to the platform's own constructors.
 */
#include "tagmanager/dispatch/TAGModel.h"

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"

namespace fv {

namespace md = platform::model_description;
using platform::AttributeType;
using platform::Value;

Value TAGModel::modelDescription() {
  // dispatchTime is optional because a hit that has never failed has none; every attribute except
  // retryCount is indexed.
  return md::model(Value::array(
      {md::entity(kHitEntity, Value::array({
                                  md::attribute("dispatchURL", AttributeType::String, md::kIndexed),
                                  md::attribute("timestamp", AttributeType::Date, md::kIndexed),
                                  md::attribute("dispatchTime", AttributeType::Date, md::kIndexed | md::kOptional),
                                  md::attribute("retryCount", AttributeType::Integer16, md::kOptional),
                              }))}));
}

platform::Result<platform::EntityDescription> TAGModel::entityWithDescription(const Value& description) {
  return platform::EntityDescription::withDescription(description);
}

platform::Result<platform::ObjectModel> TAGModel::modelWithDescription(const Value& description) {
  return platform::ObjectModel::withDescription(description);
}

const platform::ObjectModel& TAGModel::model() {
  // Never destroyed: "TAGThread" may open the store while the process runs
  // its static destructors.
  static const auto* built = new platform::ObjectModel(platform::ObjectModel::fromOwnDescription(modelDescription()));
  return *built;
}

platform::Result<std::unique_ptr<platform::ObjectContext>> TAGModel::contextWithURL(const platform::Url& url) {
  const std::string path = url.filePath();
  // The lambda only logs the file's path and the platform's reason for it; the replacement itself
  // is left to openReplacingUnusable.
  return platform::ObjectContext::openReplacingUnusable(model(), path, [&](const platform::Error& why) {
    TAGLog::warning(platform::format("Replacing the unusable hit store %@: %@", path, why));
  });
}

platform::FetchRequest TAGModel::requestHitsWithLimit(std::uint32_t limit) {
  platform::FetchRequest request;
  request.entityName = kHitEntity;
  request.sortAttribute = "timestamp";
  request.fetchLimit = limit;
  return request;
}

}  // namespace fv
