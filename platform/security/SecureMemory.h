#pragma once
// Handling of secret bytes: comparison whose time does not depend on where
// the inputs differ (for MAC tags and tokens), and wiping that the compiler
// may not drop as a dead store.

#include <cstdint>
#include <span>
#include <string>

#include "platform/core/Value.h"
#include "platform/core/Data.h"

namespace platform {

// True when both hold the same bytes. Only the lengths leak through timing;
// a tag of the wrong length is simply unequal.
bool constantTimeEquals(ByteView a, ByteView b);

// Overwrites the bytes with zeros; the size is kept.
void secureZero(std::span<std::uint8_t> bytes);
inline void secureZero(Bytes& bytes) { secureZero(std::span<std::uint8_t>(bytes)); }
void secureZero(std::string& text);

}  // namespace platform
