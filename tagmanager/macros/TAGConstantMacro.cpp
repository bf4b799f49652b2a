/*
 * Answers the "value" parameter unchanged, the same shared object, or the default value when the
 * call has no "value".
 */
#include "tagmanager/macros/TAGConstantMacro.h"

#include "tagmanager/values/TAGTypes.h"

namespace fv {

std::shared_ptr<TAGPValue> TAGConstantMacro::evaluate(const Parameters& parameters) {
  auto value = parameter(parameters, valueKey());
  return value ? value : TAGTypes::defaultValue();
}

}  // namespace fv
