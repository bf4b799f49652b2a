/*
 * Evaluates the "_reg" macro: it reads the text, the pattern, the case flag and the group number
 * from the parameters, runs one first-match search through TAGPatternSearch, and turns the chosen
 * capture group into a string value. Every failure returns TAGTypes::defaultValue(). Only a group
 * that is no usable number and a pattern that does not compile are logged here. wholeInt32 narrows
 * the converted group number to 32 bits before it becomes a group index.
 */
#include "tagmanager/macros/TAGRegexGroup.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "tagmanager/runtime/TAGPatternSearch.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

// The whole value of a number that fits 32 bits (truncated toward zero);
// nothing for a number that does not.
std::optional<std::int32_t> wholeInt32(const TAGObject& number) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (number->isInt()) {
    const std::int64_t value = number->asInt();
    // An integer takes this path, so 4294967297 is rejected here without going through a double.
    if (value < kMin || value > kMax) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  const double value = number->asDouble();
  // The bounds sit one past the 32-bit range because the cast truncates toward zero: -2147483648.9
  // passes and becomes the minimum, while 2147483648.0 fails. Writing the check as a negated
  // conjunction also rejects NaN, for which every comparison is false.
  if (!(value > kMin - 1.0 && value < kMax + 1.0)) return std::nullopt;  // NaN too
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::shared_ptr<TAGPValue> TAGRegexGroup::evaluate(const Parameters& parameters) {
  const auto toMatch = parameter(parameters, toMatchKey());
  const auto regex = parameter(parameters, regexKey());
  // The comparison is by identity with the default value, so an argument that already failed
  // upstream ends the evaluation before any conversion.
  if (!toMatch || !regex || toMatch == TAGTypes::defaultValue() || regex == TAGTypes::defaultValue())
    return TAGTypes::defaultValue();

  bool ignoreCase = false;
  if (const auto flag = parameter(parameters, ignoreCaseKey())) ignoreCase = TAGTypes::valueToBoolean(flag)->asBool();

  std::int32_t group = 1;
  if (const auto groupValue = parameter(parameters, groupKey())) {
    const TAGObject number = TAGTypes::valueToNumber(groupValue);
    // A conversion that yields the default number is handled like one that does not fit, so both
    // log the same error.
    const auto whole = number.is(TAGTypes::defaultNumber()) ? std::nullopt : wholeInt32(number);
    if (!whole) {
      TAGLog::error(platform::format("Invalid group number: %@", TAGTypes::valueToString(groupValue)->asString()));
      return TAGTypes::defaultValue();
    }
    // A negative group fails silently, unlike one that is no number: -1 returns the default with
    // no log.
    if (*whole < 0) return TAGTypes::defaultValue();
    group = *whole;
  }

  const std::string text = TAGTypes::valueToString(toMatch)->asString();
  const std::string pattern = TAGTypes::valueToString(regex)->asString();
  const auto search = TAGPatternSearch::firstMatch(pattern, text, ignoreCase);
  if (search.outcome == TAGPatternSearch::Outcome::InvalidPattern) {
    TAGLog::error(platform::format("Invalid regex pattern: %@", pattern));
    return TAGTypes::defaultValue();
  }
  // Any other outcome, such as a search that gave up, returns the default without a log from this
  // method.
  if (search.outcome != TAGPatternSearch::Outcome::Found) return TAGTypes::defaultValue();
  // Here group is at least 0, so the cast keeps its value. Group 0 is the whole match.
  auto groupText = search.match->group(static_cast<std::size_t>(group));  // nothing beyond the groups, or unmatched
  if (!groupText) return TAGTypes::defaultValue();
  return TAGTypes::objectToValue(TAGObject(std::move(*groupText)));
}

}  // namespace fv
