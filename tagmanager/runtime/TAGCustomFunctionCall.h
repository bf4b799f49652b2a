#pragma once
// "_func": a tag or macro the application implements itself. The call names
// it ("function_call_macro_name") and may carry a map of further parameters
// ("additional_params"); both go to the evaluator the call was made with,
// whose answer becomes the call's value. Not cacheable: every evaluation
// asks the evaluator.
//
// Easy to get wrong: nothing the evaluator does reaches the runtime. A
// throw of any kind is logged as "Custom macro/tag <name> threw exception
// <reason>" and gives the default value, as does additional_params that is
// not a map (the evaluator is then not called).

#include <memory>
#include <string_view>

#include "tagmanager/runtime/TAGCustomEvaluator.h"
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGCustomFunctionCall final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_func"; }
  static constexpr std::string_view functionCallNameKey() { return "function_call_macro_name"; }
  static constexpr std::string_view additionalParametersKey() { return "additional_params"; }

  // Keeps the evaluator alive; without one every call gives the default value.
  explicit TAGCustomFunctionCall(std::shared_ptr<TAGCustomEvaluator> evaluator);

  const std::shared_ptr<TAGCustomEvaluator>& functionCallEvaluator() const { return evaluator_; }

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;

 private:
  const std::shared_ptr<TAGCustomEvaluator> evaluator_;
};

}  // namespace fv
