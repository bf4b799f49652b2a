/*
 * Evaluates the rule predicates in three layers. TAGPredicate::evaluate screens the parameters and
 * fetches arg0 and arg1. The string or number subclass then converts both and rejects defaults,
 * and each concrete class makes the final comparison. Every path ends in a Boolean container
 * value.
 */
#include "tagmanager/runtime/TAGPredicate.h"

#include <algorithm>

#include "tagmanager/runtime/TAGPatternSearch.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

std::shared_ptr<TAGPValue> TAGPredicate::evaluate(const Parameters& parameters) {
  bool result = false;
  // Screens every parameter, not just the two arguments, so a failed macro in "ignore_case" also
  // makes the result false.
  const bool anyDefault = std::any_of(parameters.begin(), parameters.end(),
                                      [](const auto& entry) { return entry.second == TAGTypes::defaultValue(); });
  if (!anyDefault) {
    const auto arg0 = parameter(parameters, arg0Key());
    const auto arg1 = parameter(parameters, arg1Key());
    // The && short-circuits: a missing argument never reaches the subclass.
    result = arg0 && arg1 && evaluateNoDefaultValues(arg0, arg1, parameters);
  }
  // Both false and true are wrapped the same way, so a caller never sees null.
  return TAGTypes::objectToValue(TAGObject(result));
}

bool TAGStringPredicate::evaluateNoDefaultValues(const std::shared_ptr<TAGPValue>& arg0,
                                                 const std::shared_ptr<TAGPValue>& arg1, const Parameters& parameters) {
  const TAGObject a = TAGTypes::valueToString(arg0);
  const TAGObject b = TAGTypes::valueToString(arg1);
  // The default string is compared by identity with is(), so a real text that merely equals it
  // still goes on to the comparison.
  if (a.is(TAGTypes::defaultString()) || b.is(TAGTypes::defaultString())) return false;
  return evaluateWithArg0(a->asString(), b->asString(), parameters);
}

bool TAGNumberPredicate::evaluateNoDefaultValues(const std::shared_ptr<TAGPValue>& arg0,
                                                 const std::shared_ptr<TAGPValue>& arg1, const Parameters& parameters) {
  const TAGObject a = TAGTypes::valueToNumber(arg0);
  const TAGObject b = TAGTypes::valueToNumber(arg1);
  // The same identity check against the default number; only two real numbers reach
  // evaluateWithArg0.
  if (a.is(TAGTypes::defaultNumber()) || b.is(TAGTypes::defaultNumber())) return false;
  return evaluateWithArg0(a, b, parameters);
}

bool TAGContains::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters&) {
  return arg0.find(arg1) != std::string::npos;  // an empty arg1 is found at 0
}

bool TAGEndsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters&) {
  return arg0.ends_with(arg1);
}

bool TAGEquals::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters&) {
  return arg0 == arg1;
}

bool TAGStartsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters&) {
  return arg0.starts_with(arg1);
}

bool TAGRegex::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) {
  bool ignoreCase = false;
  // The flag is read only when present; absent, the match is case-sensitive.
  if (const auto flag = parameter(parameters, ignoreCaseKey())) ignoreCase = TAGTypes::valueToBoolean(flag)->asBool();
  // An empty pattern is true before any compile, so it never reaches TAGPatternSearch.
  if (arg1.empty()) return true;
  // Only Found counts; an invalid pattern, a search that gave up and no match all give false.
  return TAGPatternSearch::firstMatch(arg1, arg0, ignoreCase).outcome == TAGPatternSearch::Outcome::Found;
}

bool TAGGreaterEquals::evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters&) {
  // compareNumbers returns a signed order, and each numeric predicate tests its sign: for 3
  // against 3 it is 0, so "_ge" and "_le" hold while "_gt" and "_lt" do not.
  return TAGTypes::compareNumbers(arg0, arg1) >= 0;
}

bool TAGGreaterThan::evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters&) {
  return TAGTypes::compareNumbers(arg0, arg1) > 0;
}

bool TAGLessEquals::evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters&) {
  return TAGTypes::compareNumbers(arg0, arg1) <= 0;
}

bool TAGLessThan::evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters&) {
  return TAGTypes::compareNumbers(arg0, arg1) < 0;
}

}  // namespace fv
