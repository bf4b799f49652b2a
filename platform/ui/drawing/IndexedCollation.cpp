/*
 * Builds one immutable table per language tag and shares it between copies through a shared_ptr.
 * The constructor turns the tag into an ICU locale, falling back to the root locale. It walks the
 * immutable alphabetic index's buckets: each normal-labelled bucket gets the next section and its
 * label as title, and every other bucket is later pointed at the trailing "#" section.
 * sectionForText asks the index for a bucket and maps it through that table. compare uses a
 * secondary-strength collator, or localizedCaseInsensitiveCompare when there is none.
 */
#include "platform/ui/drawing/IndexedCollation.h"

#include <unicode/alphaindex.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Locale.h"

namespace platform {

namespace {

constexpr const char* kOtherTitle = "#";

icu::UnicodeString unicode(std::string_view text) {
  const std::string valid = toValidUtf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

struct IndexedCollation::Impl {
  std::string tag;
  std::vector<std::string> titles;            // the letters, then "#"
  std::unique_ptr<icu::AlphabeticIndex::ImmutableIndex> index;
  // Indexed by the ICU bucket number and holding a position in titles; it has exactly one entry
  // per bucket, so a valid bucket index is always a valid position here.
  std::vector<int> sectionOfBucket;           // the index's buckets -> our sections
  std::unique_ptr<icu::Collator> collator;
};

IndexedCollation IndexedCollation::current() {
  const auto languages = preferredLanguages();
  return IndexedCollation(languages.empty() ? "en" : languages.front());
}

IndexedCollation::IndexedCollation(std::string_view languageTag) {
  auto impl = std::make_shared<Impl>();
  impl->tag = std::string(languageTag);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(impl->tag, status);
  if (U_FAILURE(status) || locale.isBogus()) {
    status = U_ZERO_ERROR;
    locale = icu::Locale::getRoot();
  }
  icu::AlphabeticIndex alphabet(locale, status);
  if (U_SUCCESS(status)) impl->index.reset(alphabet.buildImmutableIndex(status));
  if (U_FAILURE(status) || !impl->index) {
    logf("IndexedCollation: no alphabetic index for \"%@\": %s", impl->tag, u_errorName(status));
    impl->index.reset();
  } else {
    // Buckets are visited in the index's order, so titles keep the alphabet's order and normal
    // buckets get consecutive sections.
    for (int32_t b = 0; b < impl->index->getBucketCount(); ++b) {
      const auto* bucket = impl->index->getBucket(b);
      if (bucket->getLabelType() == U_ALPHAINDEX_NORMAL) {
        impl->sectionOfBucket.push_back(static_cast<int>(impl->titles.size()));
        impl->titles.push_back(utf8(bucket->getLabel()));
      } else {
        impl->sectionOfBucket.push_back(-1);  // before, between or after the letters: "#"
      }
    }
  }
  // "#" is appended even when no index was built, so titles is never empty and "last" in the
  // lookups below is never negative.
  impl->titles.push_back(kOtherTitle);
  // This runs only once "#" is in place, because it needs the final size. In English, 26 letter
  // buckets take sections 0 to 25, "#" becomes 26, and each -1 is rewritten to 26.
  for (int& section : impl->sectionOfBucket)
    if (section < 0) section = static_cast<int>(impl->titles.size()) - 1;
  // An earlier failure is cleared here because ICU calls return at once when given a status that
  // already holds an error.
  status = U_ZERO_ERROR;
  impl->collator.reset(icu::Collator::createInstance(locale, status));
  // At secondary strength, base letters and accents count but case does not, so "Anna" and "anna"
  // compare equivalent.
  if (impl->collator) impl->collator->setStrength(icu::Collator::SECONDARY);
  impl_ = std::move(impl);
}

const std::string& IndexedCollation::languageTag() const { return impl_->tag; }
const std::vector<std::string>& IndexedCollation::sectionTitles() const { return impl_->titles; }
const std::vector<std::string>& IndexedCollation::sectionIndexTitles() const { return impl_->titles; }

// Any index below 0 or past the end answers the "#" section.
int IndexedCollation::sectionForSectionIndexTitleAtIndex(int index) const {
  const int last = static_cast<int>(impl_->titles.size()) - 1;
  return index < 0 || index > last ? last : index;
}

int IndexedCollation::sectionForText(std::string_view text) const {
  const int last = static_cast<int>(impl_->titles.size()) - 1;
  // With no index, or when the text is empty or only whitespace, the text goes to "#". The trimmed
  // text is what gets classified, so leading spaces do not change the section.
  if (!impl_->index || trimView(text).empty()) return last;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t bucket = impl_->index->getBucketIndex(unicode(trimView(text)), status);
  // A failed lookup, or a bucket number outside the table, also lands in "#" rather than indexing
  // out of range.
  if (U_FAILURE(status) || bucket < 0 || bucket >= static_cast<int32_t>(impl_->sectionOfBucket.size())) return last;
  return impl_->sectionOfBucket[static_cast<std::size_t>(bucket)];
}

std::weak_ordering IndexedCollation::compare(std::string_view a, std::string_view b) const {
  if (!impl_->collator) return localizedCaseInsensitiveCompare(a, b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = impl_->collator->compare(unicode(a), unicode(b), status);
  if (U_FAILURE(status)) return localizedCaseInsensitiveCompare(a, b);
  return r == UCOL_LESS ? std::weak_ordering::less : r == UCOL_GREATER ? std::weak_ordering::greater
                                                                        : std::weak_ordering::equivalent;
}

}  // namespace platform
