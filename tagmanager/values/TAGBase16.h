#pragma once
// TAGBase16 writes bytes as upper-case hexadecimal text and reads either
// case back. Unlike the rest of the tag manager's conversions it raises:
// callers that decode outside text catch "IllegalArgumentException".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace fv {

// The name of what decode() and byteFromChar() raise.
inline constexpr const char* kTAGIllegalArgumentException = "IllegalArgumentException";

class TAGBase16 {
 public:
  TAGBase16() = delete;

  // Two upper-case digits per byte, in byte order.
  static std::string encode(platform::ByteView bytes);
  // Each pair of digits gives one byte, the first the high four bits; ""
  // gives no bytes. An odd length raises IllegalArgumentException "Purported
  // base16 string has odd number of characters", a character that is no
  // digit "Purported base16 string has illegal char".
  static platform::Bytes decode(std::string_view text);
  // 0-9, A-F and a-f to 0-15; anything else raises as decode() does.
  static std::uint8_t byteFromChar(char c);
};

}  // namespace fv
