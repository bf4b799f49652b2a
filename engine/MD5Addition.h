#pragma once
// The MD5 digest of a text, in the form the engine and the application use
// as an identifier: 32 lower-case hexadecimal digits of the digest of the
// text's UTF-8 bytes. A checksum, not a protection.

#include <optional>
#include <string>
#include <string_view>

namespace fv {

// nullopt for the empty text.
std::optional<std::string> stringFromMD5(std::string_view text);

}  // namespace fv
