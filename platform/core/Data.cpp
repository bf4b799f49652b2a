/*
 * Converts bytes to hexadecimal text and back, two digits per byte.
 */
#include "platform/core/Data.h"

namespace platform {

std::string hexEncode(ByteView bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so 0xab becomes "ab".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view hex) {
  // An odd count of digits cannot form whole bytes, for example "abc".
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "1f", hi is 1 and lo is 15, giving 1 << 4 | 15 = 0x1f.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace platform
