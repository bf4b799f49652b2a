#include "engine/KeyText.h"

#include "platform/core/Strings.h"

namespace fv {

std::string normalizedKey(std::string_view text) {
  const std::string_view trimmed = platform::trimView(text);
  // Typed or read out on any keyboard: full-width digits, a no-break space
  // or an en dash are the digits, space and dash people meant.
  auto typed = platform::lettersAndDigitsOfTypedCode(trimmed);
  if (!typed) return std::string(trimmed);
  return platform::toLowerAscii(*typed);
}

}  // namespace fv
