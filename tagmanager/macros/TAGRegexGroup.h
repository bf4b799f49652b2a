#pragma once
// "_reg": a capture group of the first match of the pattern "arg1" (ICU
// syntax, case-insensitive when "ignore_case" converts to true) anywhere in
// the text "arg0". "group" picks the group: 1 by default, 0 for the whole
// match.
//
// Failures give the default value: a missing "arg0" or "arg1", or one that
// is the default value; a "group" that is no number, or none that fits 32
// bits, with the error "Invalid group number: %@"; a negative group; a
// pattern that does not compile, with the error "Invalid regex pattern: %@";
// no match; a group the pattern does not have, or one that took no part in
// the match; a search that gave up (the warning of TAGPatternSearch).

#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGRegexGroup final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_reg"; }
  static constexpr std::string_view toMatchKey() { return "arg0"; }
  static constexpr std::string_view regexKey() { return "arg1"; }
  static constexpr std::string_view ignoreCaseKey() { return "ignore_case"; }
  static constexpr std::string_view groupKey() { return "group"; }

  TAGRegexGroup() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
