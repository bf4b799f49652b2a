/*
 * Looks up the text of "name" in the data layer, then chooses between the found object, the
 * caller's "default_value" and the default value.
 */
#include "tagmanager/macros/TAGDataLayerMacro.h"

#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGDataLayerMacro::TAGDataLayerMacro(std::shared_ptr<TAGDataLayer> dataLayer)
    : TAGFunctionCallImplementation(functionId()), dataLayer_(std::move(dataLayer)) {}

std::shared_ptr<TAGPValue> TAGDataLayerMacro::evaluate(const Parameters& parameters) {
  const TAGObject name = TAGTypes::valueToString(parameter(parameters, nameKey()));
  // A macro built without a data layer acts as if nothing were stored, so the fallback applies.
  const TAGObject found = dataLayer_ ? dataLayer_->get(name->asString()) : TAGObject();
  if (!found.hasValue()) {
    auto fallback = parameter(parameters, defaultValueKey());
    return fallback ? fallback : TAGTypes::defaultValue();
  }
  // Checked only after hasValue: a cleared key exists but holds null, so it skips the fallback.
  if (found->isNull()) return TAGTypes::defaultValue();
  return TAGTypes::objectToValue(found);
}

}  // namespace fv
