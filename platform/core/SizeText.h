#pragma once

// A size as a person reads it, by the one rule every screen, line and page
// follows (docs/sizes.md): decimal units, "999 bytes", "730.6 kB",
// "3.0 MB". The pages' script (server/web/js/size.js) follows the same
// table; change both together.

#include <cstdint>
#include <string>

namespace platform {

std::string sizeText(std::uint64_t bytes);

}  // namespace platform
