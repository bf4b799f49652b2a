/*
 * Builds colours with every channel clamped into 0..1 and describes them as hexadecimal text.
 */
#include "platform/ui/drawing/Color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

namespace {

// NaN or infinity becomes 0; other values are clamped, so 1.7 gives 1 and -0.2 gives 0.
double unit(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Scales to 0-255 and rounds half away from zero: 0.5 gives 127.5, which becomes 128.
int byte(double v) { return static_cast<int>(std::lround(unit(v) * 255)); }

}  // namespace

Color Color::rgb(double red, double green, double blue, double alpha) {
  Color c;
  c.red_ = unit(red);
  c.green_ = unit(green);
  c.blue_ = unit(blue);
  c.alpha_ = unit(alpha);
  return c;
}

Color Color::rgb255(int red, int green, int blue, double alpha) {
  return rgb(red / 255.0, green / 255.0, blue / 255.0, alpha);
}

Color Color::grey(double white, double alpha) { return rgb(white, white, white, alpha); }

Color Color::pattern(std::shared_ptr<const Image> image) {
  Color c;
  // A pattern counts as opaque; its colour channels stay 0.
  c.alpha_ = 1;
  c.pattern_ = std::move(image);
  return c;
}

Color Color::withAlpha(double alpha) const {
  Color c = *this;
  c.alpha_ = unit(alpha);
  return c;
}

std::string Color::description() const {
  if (pattern_) return "pattern";
  // Any colour with zero alpha describes itself as clear, whatever its channels.
  if (alpha_ <= 0) return "clear";
  char text[16];
  // Alpha is left out only when it rounds to 255, so an alpha of 0.999 still prints six digits.
  if (byte(alpha_) == 255) {
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(red_), byte(green_), byte(blue_));
  } else {
    std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", byte(red_), byte(green_), byte(blue_), byte(alpha_));
  }
  return text;
}

}  // namespace platform
