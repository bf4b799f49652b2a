#pragma once
// "_r": a random whole number in [min, max), min and max being "min" and
// "max" (0 and 2147483647 by default). Both must be given, convert to
// numbers and have min <= max, or both defaults are used. Draws come from
// TAGRandomSource. Not cacheable.
//
// The span max - min, rounded, picks the way: below 2^32 one unbiased draw
// of [0, span); above, a fraction of 64 random bits times the span, so
// results stay within [min, max] for any span.
//
// Easy to get wrong: min, max and span come from outside as doubles. A min
// or max outside the int64 range, or a span of 2^63 or more, cannot be
// converted and so counts as not given: the defaults are used. A failed
// draw (no random bytes to be had) gives the default value with the error
// "Random: no random number could be drawn".

#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGRandom final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_r"; }
  static constexpr std::string_view minKey() { return "min"; }
  static constexpr std::string_view maxKey() { return "max"; }

  TAGRandom() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
