/*
 * Applies an experiment supplement to a data layer in three passes over its arrays: it clears
 * persistent keys by prefix, pushes the map values, then sets each random entry's key. Each random
 * entry goes through experimentValue(), which keeps a number already present and in range, or else
 * draws a new one. The result is expanded into a nested map. When the entry's lifetime is
 * positive, an "ltk" lifetime map is added before the push.
 */
#include "tagmanager/macros/TAGExperimentMacroHelper.h"

#include <cstdint>
#include <optional>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/macros/TAGRandomSource.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

using platform::Value;

constexpr const char* kLifetimeHolderKey = "ltk";
constexpr const char* kLifetimeKey = "lifetime";

// The value an experiment key gets, nothing when the entry is skipped.
std::optional<Value> experimentValue(const TAGDataLayer& dataLayer, const TAGPGaExperimentRandom& random) {
  // Only an int or a double counts as a current value. The retained range is inclusive at both
  // ends, so with min 0 and max 10 a current 10 is kept.
  const TAGObject current = dataLayer.get(random.key());
  const bool currentIsNumber = current.hasValue() && (current->isInt() || current->isDouble());
  // The narrowing keeps the low 32 bits, so 2^32+7 becomes 7.
  const auto min = static_cast<std::int32_t>(random.minRandom());
  const auto max = static_cast<std::int32_t>(random.maxRandom());
  if (random.retainOriginalValue() && currentIsNumber && TAGTypes::compareNumbers(TAGObject(min), current) <= 0 &&
      TAGTypes::compareNumbers(current, TAGObject(max)) <= 0)
    return current.value();
  if (max < min) {
    TAGLog::warning("GaExperimentRandom: random range invalid");
    return std::nullopt;
  }
  // The bound is taken in 64 bits, so min -2147483648 with max 2147483647 gives 4294967295, which
  // still fits 32 bits. Draws lie below the bound, so min 7 and max 9 give bound 2 and values 7 or
  // 8.
  const auto draw = TAGRandomSource::uniform(static_cast<std::uint32_t>(std::int64_t{max} - min));
  if (!draw) {
    TAGLog::warning("GaExperimentRandom: no random number could be drawn");
    return std::nullopt;
  }
  return Value(std::int64_t{min} + *draw);
}

}  // namespace

void TAGExperimentMacroHelper::handleExperimentSupplemental(TAGDataLayer& dataLayer,
                                                            const TAGPSupplemental& supplemental) {
  if (!supplemental.hasExperimentSupplemental()) {
    TAGLog::warning("supplemental missing experimentSupplemental");
    return;
  }
  const auto experiment = supplemental.experimentSupplemental();
  clearKeys(dataLayer, *experiment);
  pushValues(dataLayer, *experiment);
  setRandomValues(dataLayer, *experiment);
}

void TAGExperimentMacroHelper::clearKeys(TAGDataLayer& dataLayer, const TAGPGaExperimentSupplemental& supplemental) {
  for (const Value& element : *supplemental.valueToClearArray())
    dataLayer.clearPersistentKeysWithPrefix(TAGTypes::valueToString(element.asObject<TAGPValue>())->asString());
}

void TAGExperimentMacroHelper::pushValues(TAGDataLayer& dataLayer, const TAGPGaExperimentSupplemental& supplemental) {
  for (const Value& element : *supplemental.valueToPushArray()) {
    const TAGObject map = valueToMap(element.asObject<TAGPValue>());
    if (map.hasValue() && map->isDictionary()) {
      dataLayer.push(map->asDictionary());
    } else {
      TAGLog::warning(platform::format("value: %@ is not a map value, ignored.",
                                       map.hasValue() ? std::optional<Value>(map.value()) : std::nullopt));
    }
  }
}

void TAGExperimentMacroHelper::setRandomValues(TAGDataLayer& dataLayer,
                                               const TAGPGaExperimentSupplemental& supplemental) {
  for (const Value& element : *supplemental.experimentRandomArray()) {
    const auto random = element.asObject<TAGPGaExperimentRandom>();
    if (!random || !random->hasKey()) {
      TAGLog::warning("GaExperimentRandom: No key");
      continue;
    }
    auto value = experimentValue(dataLayer, *random);
    if (!value) continue;
    // The key is cleared only after a value is found, so an entry skipped by a failed draw leaves
    // its saved value alone.
    dataLayer.clearPersistentKeysWithPrefix(random->key());
    // A dotted key is nested, so "exp.v" becomes {"exp": {"v": value}}.
    platform::Dictionary update = TAGDataLayer::expandKey(random->key(), std::move(*value));
    if (const std::int64_t lifetime = random->lifetimeInMilliseconds(); lifetime > 0) {
      // A key under "ltk" already makes this map: for "ltk.v" the lifetime goes beside "v". A key
      // of "ltk" itself holds a number there, so the lifetime is dropped with a warning.
      if (Value* holder = update.find(kLifetimeHolderKey)) {
        if (holder->isDictionary()) {
          holder->mutableDictionary().set(kLifetimeKey, Value(lifetime));
        } else {
          TAGLog::warning("GaExperimentRandom: ltk not a map");
        }
      } else {
        update.set(kLifetimeHolderKey, Value::dictionary({{kLifetimeKey, Value(lifetime)}}));
      }
    }
    dataLayer.push(update);
  }
}

TAGObject TAGExperimentMacroHelper::valueToMap(const std::shared_ptr<TAGPValue>& value) {
  return TAGTypes::valueToObject(value);
}

}  // namespace fv
