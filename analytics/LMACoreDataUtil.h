#pragma once
// LMACoreDataUtil keeps the hit store's two object models as data, the way
// they are written down (ObjectModel.h): "lumoanalytics-v3.sql" holds the
// current model, "lumoanalytics-v2.sql" the previous format's. The store
// (LMADataStore) makes its tables and indexes from them through
// platform::ObjectContext. Class operations only.

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/storage/ObjectModel.h"

namespace fv {

class LMACoreDataUtil {
 public:
  LMACoreDataUtil() = delete;

  // The model of "lumoanalytics-v3.sql": LMAHit with an indexed optional
  // "timestamp" date and an optional transformable "parameters" dictionary.
  // Built once per process.
  static const platform::ObjectModel& model();
  // The model of "lumoanalytics-v2.sql": LMAProperty ("name", "string",
  // "number", "lmaVersion") and LMAHit ("timestamp", "parametersData",
  // "dispatchUrl", "lmaVersion").
  static const platform::ObjectModel& oldModel();

  static platform::Value modelDescription();
  static platform::Value oldModelDescription();

  // A data-format error names what was wrong with the description.
  static platform::Result<platform::EntityDescription> entityWithDescription(const platform::Value& description) {
    return platform::EntityDescription::withDescription(description);
  }
  static platform::Result<platform::ObjectModel> modelWithDescription(const platform::Value& description) {
    return platform::ObjectModel::withDescription(description);
  }
};

}  // namespace fv
