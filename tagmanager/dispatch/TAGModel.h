#pragma once
// TAGModel keeps the pixel-hit store's object model as data (the way
// ObjectModel.h reads it) and opens the store file with it: the entity
// "TAGHit" with the URL to fetch, when the hit was added, when sending it
// first failed and a retry count that nothing writes. Class operations only.
//
// Easy to get wrong: a store is opened on the thread that will use it
// ("TAGThread"); only a file that can never serve the model (not a
// database, corrupt, or of another schema) is deleted and made afresh.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/storage/ObjectContext.h"

namespace fv {

class TAGModel {
 public:
  static constexpr const char* kHitEntity = "TAGHit";

  TAGModel() = delete;

  static platform::Value modelDescription();
  static platform::Result<platform::EntityDescription> entityWithDescription(const platform::Value& description);
  static platform::Result<platform::ObjectModel> modelWithDescription(const platform::Value& description);
  // Built once per process.
  static const platform::ObjectModel& model();

  // The store at the file URL `url`, replacing an unusable file once (logged
  // as a warning); the error when it cannot be opened.
  static platform::Result<std::unique_ptr<platform::ObjectContext>> contextWithURL(const platform::Url& url);
  // Hits oldest first (by "timestamp"); 0: no limit.
  static platform::FetchRequest requestHitsWithLimit(std::uint32_t limit);
};

}  // namespace fv
