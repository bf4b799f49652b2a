#pragma once
// IndexedCollation is the alphabetic index of a sectioned list (contacts,
// friends): the section titles of the user's language (A to Z and "#" in
// English; the language's own letters elsewhere), the titles of the index
// down the table's edge, which section a text belongs in, and the order of
// texts within a section, as the user's first preferred language sorts them.
// Letters come from the language's alphabetic index (ICU); a text that
// starts with anything else (a digit, a symbol, a letter of another
// script) goes into the last section, "#".
//
// A plain value made for one language: current() makes it for the first
// preferred language (see Locale.h); hold on to it while a list is shown.
// Safe to use from any thread.

#include <algorithm>
#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IndexedCollation {
 public:
  // For the first preferred language.
  static IndexedCollation current();
  // For a language tag ("en", "de-CH", "ko"); an unknown one gives the
  // root alphabet (A to Z).
  explicit IndexedCollation(std::string_view languageTag);

  const std::string& languageTag() const;
  // The sections, in order; the last one is "#".
  const std::vector<std::string>& sectionTitles() const;
  // The index's titles (the same titles, here).
  const std::vector<std::string>& sectionIndexTitles() const;
  // The section an index title leads to (an index out of range: the last).
  int sectionForSectionIndexTitleAtIndex(int index) const;
  // The section of a text, by its first letter; malformed UTF-8 reads as
  // U+FFFD, which goes into "#" like an empty text.
  int sectionForText(std::string_view text) const;
  // Case-blind comparison in the language's order (accents count).
  std::weak_ordering compare(std::string_view a, std::string_view b) const;
  // `items` in that order of `key(item)`, stable.
  template <class T, class Key>
  std::vector<T> sorted(std::vector<T> items, Key key) const {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return compare(key(a), key(b)) < 0; });
    return items;
  }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;  // immutable, shared between copies
};

}  // namespace platform
