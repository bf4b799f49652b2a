#pragma once
// Color is a colour as views and drawing take it: red, green, blue and
// alpha from 0 to 1 (straight, not premultiplied), or a pattern that tiles
// an image. A plain value, safe anywhere.

#include <memory>
#include <string>

namespace platform {

class Image;

class Color {
 public:
  // Clear: transparent black.
  Color() = default;
  static Color rgb(double red, double green, double blue, double alpha = 1.0);
  // Channels given as 0-255.
  static Color rgb255(int red, int green, int blue, double alpha = 1.0);
  static Color grey(double white, double alpha = 1.0);
  // Tiles the image from the origin of what is filled, at the image's scale.
  static Color pattern(std::shared_ptr<const Image> image);

  static Color black() { return grey(0); }
  static Color darkGray() { return grey(1.0 / 3); }
  static Color gray() { return grey(0.5); }
  static Color lightGray() { return grey(2.0 / 3); }
  static Color white() { return grey(1); }
  static Color clear() { return Color(); }
  static Color red() { return rgb(1, 0, 0); }
  static Color green() { return rgb(0, 1, 0); }
  static Color blue() { return rgb(0, 0, 1); }
  static Color yellow() { return rgb(1, 1, 0); }
  static Color orange() { return rgb(1, 0.5, 0); }
  // The background of grouped tables.
  static Color groupTableViewBackground() { return rgb255(239, 239, 244); }

  double redComponent() const { return red_; }
  double greenComponent() const { return green_; }
  double blueComponent() const { return blue_; }
  double alpha() const { return alpha_; }
  bool isPattern() const { return pattern_ != nullptr; }
  const std::shared_ptr<const Image>& patternImage() const { return pattern_; }
  // Fully transparent (and no pattern).
  bool isClear() const { return !pattern_ && alpha_ <= 0; }
  Color withAlpha(double alpha) const;

  // "#C51236" for an opaque colour, "#C5123680" with alpha, "clear",
  // "pattern".
  std::string description() const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  double red_ = 0, green_ = 0, blue_ = 0, alpha_ = 0;
  std::shared_ptr<const Image> pattern_;
};

}  // namespace platform
