#pragma once
// How a key that a person typed or pasted becomes the key text a receive
// searches for. Keys are digits, or digits and lower-case letters; people
// add spaces and dashes to read them out ("236 214", "236-214"), paste them
// with a space around, or type the letters in capitals, on any keyboard
// (full-width digits, a no-break space, an en dash). Those are dropped and
// lowered here. Anything else (a scanned or opened link, text with other
// characters) is only trimmed: a link goes to the key search whole.

#include <string>
#include <string_view>

namespace fv {

std::string normalizedKey(std::string_view text);

}  // namespace fv
