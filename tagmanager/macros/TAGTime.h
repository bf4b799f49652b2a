#pragma once
// "_t": the current time of the platform clock as whole milliseconds since
// 1970-01-01 00:00 UTC (truncated toward zero), an integer value. Not
// cacheable.

#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGTime final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_t"; }

  TAGTime() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
