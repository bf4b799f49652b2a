/*
 * Answers the current event's name as a string value, asking the function given at construction.
 */
#include "tagmanager/macros/TAGEventMacro.h"

#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGEventMacro::TAGEventMacro(CurrentEventName currentEventName)
    : TAGFunctionCallImplementation(functionId()), currentEventName_(std::move(currentEventName)) {}

std::shared_ptr<TAGPValue> TAGEventMacro::evaluate(const Parameters&) {
  // An empty function counts as no event and is never called.
  auto name = currentEventName_ ? currentEventName_() : std::nullopt;
  if (!name) return TAGTypes::defaultValue();
  return TAGTypes::objectToValue(TAGObject(std::move(*name)));
}

}  // namespace fv
