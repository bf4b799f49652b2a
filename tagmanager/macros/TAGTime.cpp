#include "tagmanager/macros/TAGTime.h"

#include "platform/core/Clock.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

std::shared_ptr<TAGPValue> TAGTime::evaluate(const Parameters&) {
  const double milliseconds = platform::Clock::current()->now().secondsSince1970 * 1000;
  // Value's conversion truncates and saturates, so no clock reading is out of range.
  return TAGTypes::objectToValue(TAGObject(platform::Value(milliseconds).asInt()));
}

}  // namespace fv
