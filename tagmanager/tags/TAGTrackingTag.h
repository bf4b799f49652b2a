#pragma once
// TAGTrackingTag is the base of the tags: function calls evaluated for what
// they do (send a hit, write the data layer) rather than for a value. A
// subclass implements evaluateTrackingTag(); evaluate() runs it and answers
// the default value, since a tag yields nothing. Never cacheable: a cached
// result would skip the side effect.

#include <memory>
#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGTrackingTag : public TAGFunctionCallImplementation {
 public:
  bool isCacheable() const final { return false; }
  // evaluateTrackingTag(), then TAGTypes::defaultValue().
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) final;

  virtual void evaluateTrackingTag(const Parameters& parameters) = 0;

 protected:
  explicit TAGTrackingTag(std::string_view functionId) : TAGFunctionCallImplementation(functionId) {}
};

}  // namespace fv
