/*
 * Turns text into a DataMatrix through QRSymbolEncoder and paints a DataMatrix into an RGBA buffer
 * row by row. Each module row is written once, then copied down for the module's remaining pixel
 * rows.
 */
#include "qrcode/QREncoder.h"

#include <climits>
#include <cstring>
#include <memory>

namespace fv {
namespace {

// Copies the engine's modules one by one into a square matrix of the engine's symbol size; a
// failed encode gives nothing.
std::optional<DataMatrix> encode(int level, int version, const char* text, int length,
                                 QRCharset charset) {
  // Default-initialised: the engine fills what it uses, so its ~75 KB are not cleared for nothing.
  std::unique_ptr<QRSymbolEncoder> engine(new QRSymbolEncoder);
  if (!engine->encodeData(level, version, QRAutoExtend::on, -1, text, length, charset)) return std::nullopt;
  const int n = engine->symbolSize();
  DataMatrix matrix(n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) matrix.set(engine->module(x, y), x, y);
  return matrix;
}

constexpr std::uint8_t kDarkPixel[4] = {0, 0, 0, 255};
constexpr std::uint8_t kLightPixel[4] = {255, 255, 255, 255};
// Alpha 0 makes margin pixels transparent.
constexpr std::uint8_t kMarginPixel[4] = {255, 255, 255, 0};

// Writes `count` copies of the 4-byte pixel and returns the position just past them, so calls
// chain along the buffer.
std::uint8_t* fill(std::uint8_t* out, const std::uint8_t (&pixel)[4], std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, out += 4) std::memcpy(out, pixel, 4);
  return out;
}

}  // namespace

std::optional<DataMatrix> QREncoder::encodeWithECLevel(int level, int version, std::string_view string) {
  // The engine takes an int length, so sizes above INT_MAX are refused, as well as empty input.
  if (string.empty() || string.size() > INT_MAX) return std::nullopt;
  return encode(level, version, string.data(), static_cast<int>(string.size()), QRCharset::utf8);
}

std::optional<DataMatrix> QREncoder::encodeCStringWithECLevel(int level, int version, const char* cstring,
                                                              QRCharset charset) {
  if (cstring == nullptr) return std::nullopt;
  return encode(level, version, cstring, 0, charset);
}

std::optional<QRImage> QREncoder::renderDataMatrix(const DataMatrix& matrix, int imageDimension) {
  const int d = matrix.dimension();
  const int a = imageDimension;
  // Requiring a >= d keeps the module size at least one pixel.
  if (d < 1 || a < d || a > kMaxImageDimension) return std::nullopt;
  const std::size_t s = static_cast<std::size_t>(a / d);
  const std::size_t leftover = static_cast<std::size_t>(a) - s * d;
  // The leftover is split in two, with the odd pixel going to the bottom and right: 21 modules in
  // 101 pixels give s = 4, leftover 17, top 8 and bottom 9.
  const std::size_t top = leftover / 2;
  const std::size_t bottom = leftover - top;
  const std::size_t rowBytes = static_cast<std::size_t>(a) * 4;

  QRImage image;
  image.width = a;
  image.height = a;
  image.rgba.resize(rowBytes * a);
  std::uint8_t* out = fill(image.rgba.data(), kMarginPixel, top * a);
  for (int y = 0; y < d; ++y) {
    std::uint8_t* row = out;
    out = fill(out, kMarginPixel, top);
    for (int x = 0; x < d; ++x) out = fill(out, matrix.valueAt(x, y) ? kDarkPixel : kLightPixel, s);
    out = fill(out, kMarginPixel, bottom);
    // Repeats the finished pixel row so each module is s rows tall.
    for (std::size_t r = 1; r < s; ++r, out += rowBytes) std::memcpy(out, row, rowBytes);
  }
  // Writes the bottom margin rows; together with the loop above, this fills exactly a * a pixels.
  fill(out, kMarginPixel, bottom * a);
  return image;
}

}  // namespace fv
