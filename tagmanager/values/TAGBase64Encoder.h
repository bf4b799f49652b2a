#pragma once
// TAGBase64Encoder is RFC 4648 base64, plain or URL- and file-safe, over the
// tag manager's string encodings (TAGLTKStringEncoding). Encoding pads with
// "=" exactly when asked for Padding::With; decoding accepts text with
// or without padding either way and answers nothing for text that is no
// base64.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace fv {

class TAGBase64Encoder {
 public:
  TAGBase64Encoder() = delete;

  // Whether encoding pads; decoding takes the same argument and ignores it.
  enum class Padding { With, Without };

  static std::string encode(platform::ByteView bytes, Padding padding);
  static std::string encodeWebSafe(platform::ByteView bytes, Padding padding);
  static std::optional<platform::Bytes> decode(std::string_view text, Padding padding);
  static std::optional<platform::Bytes> decodeWebSafe(std::string_view text, Padding padding);
};

}  // namespace fv
