#pragma once

// ZembraEncoder is the application's one call for a key's QR code: the text
// at level L, the smallest version that fits, rendered at a given size.

#include <optional>
#include <string_view>

#include "qrcode/QRImage.h"

namespace fv {

class ZembraEncoder {
 public:
  // Nothing when the text is empty or too long, or dimension is smaller than
  // the symbol or larger than QREncoder::kMaxImageDimension.
  static std::optional<QRImage> encode(std::string_view text, int dimension);
};

}  // namespace fv
