/*
 * Compiles a pattern with platform Regex and takes its first match in a text. Every step folds
 * into one of four outcomes instead of an error.
 */
#include "tagmanager/runtime/TAGPatternSearch.h"

#include <string>

#include "analytics/TAGLog.h"

namespace fv {

TAGPatternSearch TAGPatternSearch::firstMatch(std::string_view pattern, std::string_view text, bool ignoreCase) {
  auto regex = platform::Regex::compile(pattern, ignoreCase ? platform::Regex::kCaseInsensitive : 0);
  // A compile failure returns before any search and logs nothing.
  if (!regex.ok()) return {Outcome::InvalidPattern, std::nullopt};
  auto match = regex->firstMatch(text);
  // A failed match status means the search was cut off, not that nothing matched.
  if (!match.ok()) {
    TAGLog::warning("Gave up matching the pattern " + std::string(pattern));
    return {Outcome::GaveUp, std::nullopt};
  }
  if (!match->has_value()) return {Outcome::NoMatch, std::nullopt};
  // The match is moved out of the optional.
  return {Outcome::Found, std::move(*match.value())};
}

}  // namespace fv
