/*
 * Implements the "_dlw" tag. Evaluation pushes each dictionary of a list-valued "value" parameter
 * into the data layer, then clears the persistent keys under a text "clear_data_layer_prefix". The
 * data-layer pointer is shared state that is read and replaced under mutex_. Each step therefore
 * takes its own snapshot through dataLayer() instead of reading the field directly.
 */
#include "tagmanager/tags/TAGDataLayerWrite.h"

#include "platform/core/Mutex.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGDataLayerWrite::TAGDataLayerWrite(std::shared_ptr<TAGDataLayer> dataLayer)
    : TAGTrackingTag(functionId()), dataLayer_(std::move(dataLayer)) {}

void TAGDataLayerWrite::evaluateTrackingTag(const Parameters& parameters) {
  // A missing parameter skips only its own step, so a call may push without clearing, or clear
  // without pushing.
  if (const auto value = parameter(parameters, valueKey())) pushToDataLayer(value);
  if (const auto prefix = parameter(parameters, clearPersistentPrefixKey())) clearPersistent(prefix);
}

void TAGDataLayerWrite::pushToDataLayer(const std::shared_ptr<TAGPValue>& value) {
  const TAGObject list = TAGTypes::valueToObject(value);
  // A value that is not a list, such as a single map, pushes nothing; it is not wrapped in a list.
  if (!list.hasValue() || !list->isArray()) return;
  const auto layer = dataLayer();
  if (!layer) return;
  for (const auto& element : list->asArray())
    if (element.isDictionary()) layer->push(element.asDictionary());
}

void TAGDataLayerWrite::clearPersistent(const std::shared_ptr<TAGPValue>& value) {
  const TAGObject prefix = TAGTypes::valueToString(value);
  // A value with no text converts to the default string, so the method stops here before any
  // clear.
  if (prefix.is(TAGTypes::defaultString())) return;
  if (const auto layer = dataLayer()) layer->clearPersistentKeysWithPrefix(prefix->asString());
}

std::shared_ptr<TAGDataLayer> TAGDataLayerWrite::dataLayer() const {
  platform::MutexLock lock(mutex_);
  return dataLayer_;
}

void TAGDataLayerWrite::setDataLayer(std::shared_ptr<TAGDataLayer> dataLayer) {
  platform::MutexLock lock(mutex_);
  dataLayer_ = std::move(dataLayer);
}

}  // namespace fv
