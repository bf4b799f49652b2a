#include "platform/core/Regex.h"

#include <unicode/uregex.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <limits>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"

namespace platform {

namespace {

// ICU counts a match's work in units of about ten thousand steps of its
// engine; a thousand of them take a tenth of a second or so. No ordinary
// pattern comes near it on texts of megabytes.
constexpr std::int32_t kWorkLimit = 1000;
// Bytes the backtracking stack of one match may grow to.
constexpr std::int32_t kBacktrackMemoryLimit = 8 * 1024 * 1024;

struct RegexCloser {
  void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using RegexHandle = std::unique_ptr<URegularExpression, RegexCloser>;

Error regexError(long code, std::string description) {
  return Error(kRegexErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, Value(std::move(description))}});
}

Error gaveUp(UErrorCode status) {
  switch (status) {
    case U_REGEX_TIME_OUT: return regexError(kRegexGaveUpError, "The match gave up: it took too long.");
    case U_REGEX_STACK_OVERFLOW:
      return regexError(kRegexGaveUpError, "The match gave up: its backtracking took too much memory.");
    default: return regexError(kRegexGaveUpError, format("The match gave up: %s.", u_errorName(status)));
  }
}

}  // namespace

struct Regex::Compiled {
  std::string pattern;
  Options options = 0;
  std::size_t captureGroups = 0;
  // Never given a text: every match works on a clone of its own.
  RegexHandle regex;
};

namespace {

// The text of one search in ICU's form, with the way back to byte offsets.
struct SearchText {
  std::u16string units;
  std::vector<std::size_t> byteOffsets;
};

// A clone of the compiled pattern with the bounds set and `text` in place.
// `text` must outlive the handle.
Result<RegexHandle> matcher(const URegularExpression* compiled, const SearchText& text) {
  UErrorCode status = U_ZERO_ERROR;
  RegexHandle regex(uregex_clone(compiled, &status));
  uregex_setTimeLimit(regex.get(), kWorkLimit, &status);
  uregex_setStackLimit(regex.get(), kBacktrackMemoryLimit, &status);
  uregex_setText(regex.get(), text.units.data(), static_cast<std::int32_t>(text.units.size()), &status);
  if (U_FAILURE(status)) return gaveUp(status);
  return regex;
}

// Refused before converting anything when ICU could not take the text
// (it counts in 32-bit units, and there are never more units than bytes).
Result<SearchText> searchText(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return regexError(kRegexGaveUpError, "The match gave up: the text is too long.");
  }
  SearchText out;
  out.units = utf8ToUtf16Lossy(text, &out.byteOffsets);
  return out;
}

}  // namespace

std::optional<TextRange> RegexMatch::range(std::size_t group) const {
  if (group >= groups_.size() || !groups_[group]) return std::nullopt;
  return groups_[group]->range;
}

std::optional<std::string> RegexMatch::group(std::size_t group) const {
  if (group >= groups_.size() || !groups_[group]) return std::nullopt;
  return groups_[group]->text;
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  auto units = utf8ToUtf16(pattern);
  if (!units) return regexError(kRegexInvalidPatternError, "The pattern is not UTF-8 text.");
  if (units->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return regexError(kRegexInvalidPatternError, "The pattern is too long.");
  }
  const std::uint32_t flags = (options & kCaseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0;
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  // ICU takes the empty pattern only in its NUL-terminated form.
  const auto length = units->empty() ? -1 : static_cast<std::int32_t>(units->size());
  RegexHandle regex(uregex_open(units->c_str(), length, flags, &where, &status));
  if (U_FAILURE(status)) {
    std::vector<std::size_t> byteOffsets;
    utf8ToUtf16Lossy(pattern, &byteOffsets);
    const std::size_t unit = where.offset >= 0 ? static_cast<std::size_t>(where.offset) : 0;
    const std::size_t offset = byteOffsets[std::min(unit, byteOffsets.size() - 1)];
    return regexError(kRegexInvalidPatternError,
                      format("Invalid regular expression at offset %zu: %s", offset, u_errorName(status)));
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  compiled->options = options;
  compiled->captureGroups = static_cast<std::size_t>(std::max(0, uregex_groupCount(regex.get(), &status)));
  compiled->regex = std::move(regex);
  return Regex(std::move(compiled));
}

const std::string& Regex::pattern() const { return compiled_->pattern; }
Regex::Options Regex::options() const { return compiled_->options; }
std::size_t Regex::numberOfCaptureGroups() const { return compiled_->captureGroups; }

Result<std::optional<RegexMatch>> Regex::firstMatch(std::string_view text) const {
  const SearchText search = FERRO_TRY(searchText(text));
  auto regex = FERRO_TRY(matcher(compiled_->regex.get(), search));
  UErrorCode status = U_ZERO_ERROR;
  const bool found = uregex_find(regex.get(), 0, &status);
  if (U_FAILURE(status)) return gaveUp(status);
  if (!found) return std::optional<RegexMatch>();

  RegexMatch match;
  match.groups_.resize(compiled_->captureGroups + 1);
  for (std::size_t g = 0; g < match.groups_.size(); ++g) {
    const auto group = static_cast<std::int32_t>(g);
    const std::int32_t start = uregex_start(regex.get(), group, &status);
    const std::int32_t end = uregex_end(regex.get(), group, &status);
    if (U_FAILURE(status)) return gaveUp(status);
    if (start < 0 || end < start) continue;  // took no part in the match
    const std::size_t from = search.byteOffsets[static_cast<std::size_t>(start)];
    const std::size_t to = search.byteOffsets[static_cast<std::size_t>(end)];
    match.groups_[g] = RegexMatch::Group{TextRange{from, to - from}, std::string(text.substr(from, to - from))};
  }
  return std::optional<RegexMatch>(std::move(match));
}

Result<bool> Regex::matchesWhole(std::string_view text) const {
  auto search = FERRO_TRY(searchText(text));
  auto regex = FERRO_TRY(matcher(compiled_->regex.get(), search));
  UErrorCode status = U_ZERO_ERROR;
  const bool matched = uregex_matches(regex.get(), 0, &status);
  if (U_FAILURE(status)) return gaveUp(status);
  return matched;
}

}  // namespace platform
