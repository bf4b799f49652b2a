#pragma once
// The word list of typed keys and fingerprints: 256 short English words, one
// byte each (its position). The list is e2e/words.txt, compiled in; its order
// is part of the format, so it never changes within a version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fv::e2e {

inline constexpr std::size_t kWordCount = 256;

std::span<const std::string_view> wordList();
inline std::string_view word(std::uint8_t index) { return wordList()[index]; }
// The position of a word spelled exactly as listed (lower case); nothing for
// any other text.
std::optional<std::uint8_t> wordIndex(std::string_view text);

}  // namespace fv::e2e
