#pragma once
// "_dlw": writes the data layer. Each map of the "value" list is pushed in
// list order (anything else, in the list or as the value, is skipped
// silently); then, when the call has a "clear_data_layer_prefix", the
// persistent keys under that prefix are cleared. Pushing comes first, so a
// push and a clear of one prefix in one call leave the keys cleared.
//
// A push may raise what TAGDataLayer::push raises (a listener loop); that
// goes to the caller like any tag's failure.

#include <memory>
#include <string_view>

#include "platform/core/Mutex.h"
#include "tagmanager/tags/TAGTrackingTag.h"

namespace fv {

class TAGDataLayer;

class TAGDataLayerWrite final : public TAGTrackingTag {
 public:
  static constexpr std::string_view functionId() { return "_dlw"; }
  static constexpr std::string_view valueKey() { return "value"; }
  static constexpr std::string_view clearPersistentPrefixKey() { return "clear_data_layer_prefix"; }

  explicit TAGDataLayerWrite(std::shared_ptr<TAGDataLayer> dataLayer);

  void evaluateTrackingTag(const Parameters& parameters) override;

  // The maps of a list value, pushed in order.
  void pushToDataLayer(const std::shared_ptr<TAGPValue>& value);
  // Clears the persistent keys under the value's text; a value without
  // text clears nothing.
  void clearPersistent(const std::shared_ptr<TAGPValue>& value);

  // Any thread.
  std::shared_ptr<TAGDataLayer> dataLayer() const EXCLUDES(mutex_);
  void setDataLayer(std::shared_ptr<TAGDataLayer> dataLayer) EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<TAGDataLayer> dataLayer_ GUARDED_BY(mutex_);
};

}  // namespace fv
