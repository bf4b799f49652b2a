#include "platform/core/Mutex.h"
#include "platform/device/Locale.h"

#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/unum.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <map>
#include <memory>

#include "platform/core/Strings.h"

// The part of Locale.h that needs ICU, apart from the rest so that only the
// programs that compare, fold, format or title-case text load it.

namespace platform {

namespace {

struct CollatorClose {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// One collator per language, made on first use; a collator may be used by
// one thread at a time, so comparisons run under the mutex.
struct CollatorState {
  Mutex mutex;
  std::map<std::string, std::unique_ptr<UCollator, CollatorClose>> collators GUARDED_BY(mutex);
};

CollatorState& collatorState() {
  static CollatorState s;
  return s;
}

}  // namespace

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  const std::string language = replaceAll(preferredLanguages().front(), "-", "_");
  const std::string left = toValidUtf8(a);
  const std::string right = toValidUtf8(b);
  MutexLock lock(collatorState().mutex);
  auto& collator = collatorState().collators[language];
  if (!collator) {
    UErrorCode status = U_ZERO_ERROR;
    collator.reset(ucol_open(language.c_str(), &status));
    if (U_FAILURE(status) || !collator) {
      status = U_ZERO_ERROR;
      collator.reset(ucol_open("", &status));  // the root order
    }
    if (collator) ucol_setStrength(collator.get(), UCOL_SECONDARY);  // case blind, accents count
  }
  constexpr std::size_t kMaxLength = 0x7fffffff;
  if (!collator || left.size() > kMaxLength || right.size() > kMaxLength) return compareIgnoringCase(left, right);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = ucol_strcollUTF8(collator.get(), left.data(), static_cast<int32_t>(left.size()),
                                                   right.data(), static_cast<int32_t>(right.size()), &status);
  if (U_FAILURE(status)) return compareIgnoringCase(left, right);
  if (result == UCOL_LESS) return std::weak_ordering::less;
  if (result == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

namespace {

// The case-folded UTF-16 form of `text`; nullopt when ICU cannot fold it.
std::optional<std::u16string> foldedCase(std::string_view text) {
  const std::u16string source = utf8ToUtf16Lossy(text);
  constexpr std::size_t kMaxFoldLength = 0x3fffffff;
  if (source.size() > kMaxFoldLength) return std::nullopt;
  // Folding grows a text by at most a factor of three (U+0390 and its kind).
  std::u16string folded(source.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                       static_cast<int32_t>(source.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || length < 0) return std::nullopt;
  folded.resize(static_cast<std::size_t>(length));
  return folded;
}

}  // namespace

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  const auto haystack = foldedCase(text);
  const auto needle = foldedCase(part);
  if (!haystack || !needle) return toLowerAscii(text).find(toLowerAscii(part)) != std::string::npos;
  return haystack->find(*needle) != std::u16string::npos;
}

}  // namespace platform

namespace platform {

namespace {

std::string firstLanguageForIcu() { return replaceAll(preferredLanguages().front(), "-", "_"); }

}  // namespace

std::string formatGroupedInteger(long long number) {
  const std::string language = firstLanguageForIcu();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, decltype(&unum_close)> formatter(
      unum_open(UNUM_DECIMAL, nullptr, 0, language.c_str(), nullptr, &status), &unum_close);
  if (U_FAILURE(status) || !formatter) return std::to_string(number);
  unum_setAttribute(formatter.get(), UNUM_GROUPING_USED, 1);
  std::u16string out(64, u'\0');
  status = U_ZERO_ERROR;
  const int32_t length = unum_formatInt64(formatter.get(), static_cast<int64_t>(number), out.data(),
                                          static_cast<int32_t>(out.size()), nullptr, &status);
  if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) return std::to_string(number);
  out.resize(static_cast<std::size_t>(length));
  return utf16ToUtf8(out);
}

std::string capitalizedWords(std::string_view text) {
  const std::string source = toValidUtf8(text);
  constexpr std::size_t kMaxTitleLength = 0x0fffffff;
  if (source.empty() || source.size() > kMaxTitleLength) return source;
  const std::string language = firstLanguageForIcu();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open(language.c_str(), 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status) || !map) return source;
  // Title casing can grow a text (U+00DF at a word's start becomes "Ss"); a
  // first try at three times the size is nearly always enough, and ICU says
  // how much it needs when it is not.
  std::string out(source.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToTitle(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                source.data(), static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return source;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return source;
}

}  // namespace platform
