/*
 * Runs the subclass's side effect, then answers the default value for every tag.
 */
#include "tagmanager/tags/TAGTrackingTag.h"

#include "tagmanager/values/TAGTypes.h"

namespace fv {

std::shared_ptr<TAGPValue> TAGTrackingTag::evaluate(const Parameters& parameters) {
  evaluateTrackingTag(parameters);
  return TAGTypes::defaultValue();
}

}  // namespace fv
