/*
 * Encodes text as a QR symbol at level L and renders it at the given dimension, or returns nothing
 * if encoding fails.
 */
#include "qrcode/ZembraEncoder.h"

#include "qrcode/QREncoder.h"

namespace fv {

std::optional<QRImage> ZembraEncoder::encode(std::string_view text, int dimension) {
  const std::optional<DataMatrix> matrix = QREncoder::encodeWithECLevel(qr::kLevelL, -1, text);
  if (!matrix) return std::nullopt;
  return QREncoder::renderDataMatrix(*matrix, dimension);
}

}  // namespace fv
