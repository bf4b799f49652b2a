/*
 * Runs one custom call. It reads the call's name and converts any additional_params into a
 * dictionary. It passes both to the evaluator and converts the answer back into a container value.
 * Three failures end in TAGTypes::defaultValue() instead of reaching the runtime: an
 * additional_params that is not a map, no evaluator, and a throw of any type from the evaluator.
 */
#include "tagmanager/runtime/TAGCustomFunctionCall.h"

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGCustomFunctionCall::TAGCustomFunctionCall(std::shared_ptr<TAGCustomEvaluator> evaluator)
    : TAGFunctionCallImplementation(functionId()), evaluator_(std::move(evaluator)) {}

std::shared_ptr<TAGPValue> TAGCustomFunctionCall::evaluate(const Parameters& parameters) {
  const std::string name = TAGTypes::valueToString(parameter(parameters, functionCallNameKey()))->asString();
  // The conversion already gives every map key as text.
  platform::Dictionary arguments;
  // When additional_params is absent, arguments stays an empty dictionary, and the evaluator is
  // still called with it.
  if (auto additional = parameter(parameters, additionalParametersKey())) {
    const TAGObject converted = TAGTypes::valueToObject(additional);
    if (!converted.hasValue() || !converted->isDictionary()) {
      TAGLog::warning("FunctionCallMacro: expected additional_params to be a map.");
      return TAGTypes::defaultValue();
    }
    arguments = converted->asDictionary();
  }
  // This check comes after the conversion, so a non-map additional_params logs its warning even
  // when there is no evaluator.
  if (!evaluator_) return TAGTypes::defaultValue();
  try {
    return TAGTypes::objectToValue(evaluator_->evaluate(name, arguments));
  } catch (...) {
    TAGLog::warning(
        platform::format("Custom macro/tag %@ threw exception %@", name, descriptionOfCurrentException()));
    return TAGTypes::defaultValue();
  }
}

}  // namespace fv
