#include "tagmanager/macros/TAGRandom.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "analytics/TAGLog.h"
#include "tagmanager/macros/TAGRandomSource.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr std::uint32_t kFullDraw = 0xFFFFFFFF;  // each 32-bit draw is in [0, 2^32 - 1)

bool withinInt64(const TAGObject& number) {
  if (number->isInt()) return true;
  const double value = number->asDouble();
  return value >= -kTwoTo63 && value < kTwoTo63;
}

// min + offset as an int64, truncated: exact for an int64 min, through the
// double for a double one; saturating at the int64 bounds either way.
std::int64_t offsetFrom(const TAGObject& min, std::uint64_t offset) {
  if (min->isInt()) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(min->asInt(), offset, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
  }
  return platform::Value(min->asDouble() + static_cast<double>(offset)).asInt();
}

// The offset from min of a result in [min, min + span), span rounded to n.
std::optional<std::uint64_t> drawOffset(double span) {
  const auto n = static_cast<std::uint64_t>(std::llround(span));  // span < 2^63
  if (n < (std::uint64_t{1} << 32)) return TAGRandomSource::uniform(static_cast<std::uint32_t>(n));
  const auto high = TAGRandomSource::uniform(kFullDraw);
  const auto low = TAGRandomSource::uniform(kFullDraw);
  if (!high || !low) return std::nullopt;
  const double fraction = std::ldexp(static_cast<double>(*high) * kTwoTo32 + static_cast<double>(*low), -64);
  return static_cast<std::uint64_t>(std::round(fraction * span));  // at most span
}

}  // namespace

std::shared_ptr<TAGPValue> TAGRandom::evaluate(const Parameters& parameters) {
  TAGObject min(0);
  TAGObject max(2147483647);
  const auto minValue = parameter(parameters, minKey());
  const auto maxValue = parameter(parameters, maxKey());
  if (minValue && maxValue && minValue != TAGTypes::defaultValue() && maxValue != TAGTypes::defaultValue()) {
    TAGObject givenMin = TAGTypes::valueToNumber(minValue);
    TAGObject givenMax = TAGTypes::valueToNumber(maxValue);
    if (!givenMin.is(TAGTypes::defaultNumber()) && !givenMax.is(TAGTypes::defaultNumber()) &&
        givenMin->asDouble() <= givenMax->asDouble() && withinInt64(givenMin) && withinInt64(givenMax) &&
        givenMax->asDouble() - givenMin->asDouble() < kTwoTo63) {
      min = std::move(givenMin);
      max = std::move(givenMax);
    }
  }
  const auto offset = drawOffset(max->asDouble() - min->asDouble());
  if (!offset) {
    TAGLog::error("Random: no random number could be drawn");
    return TAGTypes::defaultValue();
  }
  return TAGTypes::objectToValue(TAGObject(offsetFrom(min, *offset)));
}

}  // namespace fv
