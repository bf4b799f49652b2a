#pragma once
// "_c": the container's constant. Answers its "value" parameter exactly as
// the runtime expanded it; the default value when the call has none.

#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGConstantMacro final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_c"; }
  static constexpr std::string_view valueKey() { return "value"; }

  TAGConstantMacro() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
