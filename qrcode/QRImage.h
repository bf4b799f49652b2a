#pragma once

// A rendered QR code: width x height pixels, 4 bytes each in the order
// R, G, B, A (alpha not premultiplied), rows of width x 4 bytes, top row first.

#include <cstdint>
#include <vector>

namespace fv {

struct QRImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  const std::uint8_t* pixel(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

}  // namespace fv
