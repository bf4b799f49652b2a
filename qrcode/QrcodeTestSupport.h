#pragma once
// Test support for the QR-code tests: reads a module matrix or an RGBA
// image back with an independent decoder, after adding a light quiet zone
// around it.

#include <ZXing/ReadBarcode.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/media/Bitmap.h"
#include "platform/runtime/RunLoop.h"
#include "qrcode/QRImage.h"

namespace fvtest {

struct Decoded {
  bool ok = false;
  std::string bytes;
  std::string level;  // "L", "M", "Q" or "H"
};

inline Decoded decodeLuminance(const std::vector<std::uint8_t>& grey, int width, int height) {
  const ZXing::ImageView view(grey.data(), width, height, ZXing::ImageFormat::Lum);
  const auto hints = ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setTryRotate(false);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  Decoded d;
  d.ok = result.isValid();
  d.bytes.assign(result.bytes().begin(), result.bytes().end());
  d.level = result.ecLevel();
  return d;
}

// darkAt(x, y) for an n x n matrix; 4 modules of quiet zone, `scale` pixels a module.
inline Decoded decodeModules(int n, const std::function<bool(int, int)>& darkAt, int scale = 3) {
  const int side = (n + 8) * scale;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (darkAt(x, y))
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            grey[static_cast<std::size_t>((y + 4) * scale + dy) * side + (x + 4) * scale + dx] = 0;
  return decodeLuminance(grey, side, side);
}

// An RGBA image composed over white, with `quiet` white pixels around it.
inline Decoded decodeImage(const fv::QRImage& image, int quiet) {
  const int side = image.width + 2 * quiet;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixel(x, y);
      const int over = (p[0] * p[3] + 255 * (255 - p[3])) / 255;  // red channel over white
      grey[static_cast<std::size_t>(y + quiet) * side + x + quiet] = static_cast<std::uint8_t>(over);
    }
  return decodeLuminance(grey, side, side);
}

// A picture of width x height in `ground` (white unless given) with `code`
// drawn at (x, y) (parts outside are left out).
inline platform::Bitmap frameWithCode(int width, int height, const fv::QRImage* code = nullptr, int x = 0, int y = 0,
                                      platform::Rgba ground = {255, 255, 255, 255}) {
  platform::Bitmap frame = *platform::Bitmap::create(width, height);
  frame.fill(ground);
  if (code)
    for (int cy = 0; cy < code->height; ++cy)
      for (int cx = 0; cx < code->width; ++cx)
        if (x + cx >= 0 && x + cx < width && y + cy >= 0 && y + cy < height) {
          const std::uint8_t* p = code->pixel(cx, cy);
          frame.setPixel(x + cx, y + cy, {p[0], p[1], p[2], 255});
        }
  return frame;
}

// Runs what the main loop holds now, without waiting.
inline void pumpMainLoop() {
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
}

}  // namespace fvtest
