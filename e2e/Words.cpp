/*
 * Keeps the 256 listed words in byte order, so that a word's position is its byte and finding a
 * word is a binary search.
 */
#include "e2e/Words.h"

#include <algorithm>
#include <array>

namespace fv::e2e {

namespace {

// Generated from e2e/words.txt by the folder's CMakeLists.txt.
constexpr std::array<std::string_view, kWordCount> kWords = {
#include "words.inc"
};

static_assert(std::is_sorted(kWords.begin(), kWords.end()), "words.txt must be in byte order");

}  // namespace

std::span<const std::string_view> wordList() { return kWords; }

std::optional<std::uint8_t> wordIndex(std::string_view text) {
  auto found = std::lower_bound(kWords.begin(), kWords.end(), text);
  // Only an exact match counts: text that merely sorts between two words, such as a prefix of one,
  // gives nothing.
  if (found == kWords.end() || *found != text) return std::nullopt;
  return static_cast<std::uint8_t>(found - kWords.begin());
}

}  // namespace fv::e2e
