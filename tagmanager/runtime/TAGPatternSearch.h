#pragma once
// The search of a container's regular expression ("_re", "_reg") in a text.
// Both come from outside (the container and the data layer), so the match
// runs under the bounds of platform Regex: a pattern that backtracks without
// end gives up after about a tenth of a second instead of holding the
// pushing thread for hours. Giving up logs the warning
// "Gave up matching the pattern <pattern>" and is its own outcome; what it
// means is the caller's choice.

#include <optional>
#include <string_view>

#include "platform/core/Regex.h"

namespace fv {

struct TAGPatternSearch {
  enum class Outcome { InvalidPattern, GaveUp, NoMatch, Found };

  Outcome outcome;
  // The first match, with Found.
  std::optional<platform::RegexMatch> match;

  // The first match of `pattern` (ICU syntax) anywhere in `text`.
  static TAGPatternSearch firstMatch(std::string_view pattern, std::string_view text, bool ignoreCase);
};

}  // namespace fv
