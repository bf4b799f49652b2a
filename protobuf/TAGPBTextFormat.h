#pragma once
// The text form of messages and unknown-field sets: the human-readable dump
// that description() prints, one "label: value" line per value, sub-messages
// in braces indented by two blanks, unknown fields after a
// "# --- Unknown fields ---" line. Strings and bytes are printed quoted with
// C-style escapes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fv {

class TAGPBGeneratedMessage;
class TAGPBUnknownFieldSet;

// Every line starts with `indent`.
std::string TAGPBTextFormatForMessage(const TAGPBGeneratedMessage& message, std::string_view indent);
// Empty for a null or empty set.
std::string TAGPBTextFormatForUnknownFieldSet(const TAGPBUnknownFieldSet* unknownFields, std::string_view indent);

// Quoted; \t \n \r \" \' \\ escaped, other printable ASCII as itself, every
// other byte as a backslash and three octal digits.
std::string TAGPBEscapeBytes(std::span<const std::uint8_t> bytes);
// Quoted; the same six escapes, every other character as itself.
std::string TAGPBEscapeString(std::string_view text);

}  // namespace fv
