#pragma once
// Regex is a compiled regular expression in ICU syntax, matched against UTF-8
// text. Every offset and length it hands back counts bytes of that text (a
// malformed byte is matched as one U+FFFD and keeps its own offset). A Regex
// is immutable: copies share the compiled pattern, and any number of threads
// may match with it at once.
//
// Easy to get wrong: a match can give up. Each one runs under a bound on its
// work (about ten million steps of the engine, a tenth of a second or so) and
// on the memory its backtracking may take (8 MB); a pattern that backtracks
// without end on its text, such as "(a+)+$" on a long run of "a" followed by
// "b", ends with the error kRegexGaveUp instead of hanging its thread. The
// caller decides what giving up means (usually the same as no match), but
// it has to decide: the result is an error, not "no match".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

inline constexpr const char* kRegexErrorDomain = "Regex";
// The pattern does not compile (the description says why and where).
inline constexpr long kRegexInvalidPatternError = 1;
// The match went over its bound of work or memory, or the text is longer
// than the engine takes (2^31 - 1 bytes).
inline constexpr long kRegexGaveUpError = 2;

// A run of bytes of the text that was searched.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// One match: the whole match as range 0, then one range per capture group
// of the pattern, in the order their opening parentheses appear.
class RegexMatch {
 public:
  // 1 + the number of capture groups of the pattern.
  std::size_t numberOfRanges() const { return groups_.size(); }
  // nullopt for a group that took no part in the match, and for a number
  // not below numberOfRanges().
  std::optional<TextRange> range(std::size_t group) const;
  // The text of that range, nullopt likewise.
  std::optional<std::string> group(std::size_t group) const;

 private:
  friend class Regex;
  struct Group {
    TextRange range;
    std::string text;
  };
  std::vector<std::optional<Group>> groups_;
};

class Regex {
 public:
  // Option bits. Only case-insensitive matching acts; every other bit is
  // accepted and ignored.
  using Options = std::uint32_t;
  static constexpr Options kCaseInsensitive = 1;

  // A pattern that does not compile (or is not UTF-8) gives the error
  // kRegexInvalidPatternError.
  static Result<Regex> compile(std::string_view pattern, Options options = 0);

  const std::string& pattern() const;
  Options options() const;
  std::size_t numberOfCaptureGroups() const;

  // The first match anywhere in `text`, nullopt when there is none.
  Result<std::optional<RegexMatch>> firstMatch(std::string_view text) const;
  // Whether the pattern matches the whole of `text`.
  Result<bool> matchesWhole(std::string_view text) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform
