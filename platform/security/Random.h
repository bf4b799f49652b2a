#pragma once
// Bytes from the system's cryptographically secure random source, and the
// random identifiers made from them.
//
// Easy to get wrong: these fail closed. When the source cannot deliver,
// randomBytes answers nothing and uuidString raises; neither ever falls back
// to predictable bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

// `count` secure random bytes; nothing when the source reports failure.
std::optional<Bytes> randomBytes(std::size_t count);

// Fills `out` with secure random bytes; false (and `out` zeroed) on failure.
[[nodiscard]] bool fillRandom(std::span<std::uint8_t> out);

// A new random (version 4) UUID in the platform's text form: upper-case hex,
// 8-4-4-4-12. Raises Exception (internal inconsistency) when the random
// source fails.
std::string uuidString();

// Random texts servers hand out (ids, passwords, tokens, keys). Both throw
// std::runtime_error when the source fails.
// `bytes` random bytes as lower-case hex (twice as many characters).
std::string randomHex(std::size_t bytes);
// `count` characters drawn uniformly from `alphabet` (at most 256 of them).
std::string randomCharacters(std::string_view alphabet, std::size_t count);

}  // namespace platform
