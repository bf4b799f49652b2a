#pragma once
// "_e": the name of the event whose tags are being evaluated, as a string
// value; the default value while no event is (a container's value asked
// for outside a push). The macro reads the name through the function it is
// made with, which the rule runtime binds to itself weakly: the macro never
// keeps its runtime alive. Not cacheable.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGEventMacro final : public TAGFunctionCallImplementation {
 public:
  // The current event's name, nothing when there is none. Called on the
  // thread that evaluates, possibly several at once.
  using CurrentEventName = std::function<std::optional<std::string>()>;

  static constexpr std::string_view functionId() { return "_e"; }

  explicit TAGEventMacro(CurrentEventName currentEventName);

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;

 private:
  const CurrentEventName currentEventName_;
};

}  // namespace fv
