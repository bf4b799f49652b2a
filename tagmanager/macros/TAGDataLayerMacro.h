#pragma once
// "_v": a value of the data layer, read by its dotted name ("name").
// Nothing under the name gives the "default_value" parameter as it was
// given, when the call has one, else the default value; the data layer's
// null (a key that was cleared) gives the default value even when a
// "default_value" is given. Not cacheable: the data layer changes.

#include <memory>
#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGDataLayer;

class TAGDataLayerMacro final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_v"; }
  static constexpr std::string_view nameKey() { return "name"; }
  static constexpr std::string_view defaultValueKey() { return "default_value"; }

  explicit TAGDataLayerMacro(std::shared_ptr<TAGDataLayer> dataLayer);

  const std::shared_ptr<TAGDataLayer>& dataLayer() const { return dataLayer_; }

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;

 private:
  const std::shared_ptr<TAGDataLayer> dataLayer_;
};

}  // namespace fv
