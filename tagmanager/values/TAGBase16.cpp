/*
 * Converts bytes to upper-case hex text and back. Decoding checks for an even length first, then
 * turns each pair of characters into one byte, raising IllegalArgumentException on any character
 * hexDigitValue rejects.
 */
#include "tagmanager/values/TAGBase16.h"

#include "platform/core/Error.h"

namespace fv {

std::string TAGBase16::encode(platform::ByteView bytes) { return platform::hexEncode(bytes, platform::HexCase::Upper); }

platform::Bytes TAGBase16::decode(std::string_view text) {
  if (text.size() % 2 != 0)
    throw platform::Exception(kTAGIllegalArgumentException, "Purported base16 string has odd number of characters");
  platform::Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(byteFromChar(text[i]) << 4 | byteFromChar(text[i + 1])));
  return bytes;
}

std::uint8_t TAGBase16::byteFromChar(char c) {
  const int value = platform::hexDigitValue(c);
  if (value < 0) throw platform::Exception(kTAGIllegalArgumentException, "Purported base16 string has illegal char");
  return static_cast<std::uint8_t>(value);
}

}  // namespace fv
