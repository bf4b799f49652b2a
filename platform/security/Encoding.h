#pragma once
// Text forms of bytes (hex lives in platform/core/Data.h): Base64 with the standard or the URL- and
// file-name-safe alphabet, with or without "=" padding.
//
// Easy to get wrong: decoding is strict. A character outside the alphabet,
// padding where none belongs (or missing where it is required), or a last
// character whose unused bits are not zero all make the text invalid, so one
// byte string has exactly one accepted text per set of options. Whitespace is
// an error unless the caller asks for it to be skipped (text that went
// through mail or a terminal, wrapped in lines).

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/core/Data.h"

namespace platform {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  Padded,    // encode pads to a multiple of 4 with "="; decode requires it
  Unpadded,  // encode writes no "="; decode rejects any
};

enum class Base64Whitespace {
  Reject,
  Ignore,  // decode skips space, tab, line feed, carriage return, form feed
};

// No line breaks are inserted; empty bytes give the empty text.
std::string base64Encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);

// The bytes, or nothing when the text is not valid under the options.
std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::Padded,
                                  Base64Whitespace whitespace = Base64Whitespace::Reject);

}  // namespace platform
