#pragma once
// Bitmap is a block of 8-bit RGBA pixels (straight, not premultiplied alpha),
// rows top to bottom, four bytes a pixel, no padding between rows. It is a
// plain value: copying copies the pixels, moving is cheap.
//
// Easy to get wrong: sizes come from outside (image headers, video streams),
// so a bitmap is only ever made through create(), which refuses a size that
// is empty or beyond kMaxBitmapDimension / kMaxBitmapPixels before anything
// is allocated. Decoders ask it first and report its error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Largest width or height, and largest pixel count (256 MiB of pixels), that
// a bitmap may have.
inline constexpr int kMaxBitmapDimension = 32768;
inline constexpr std::int64_t kMaxBitmapPixels = std::int64_t{1} << 26;

// How an image's stored pixels are turned to be seen upright. The values
// are the platform's image orientations; fromExifOrientation maps the EXIF
// tag's 1-8 onto them.
enum class ImageOrientation {
  Up,             // as stored (EXIF 1)
  Down,           // turned 180 degrees (EXIF 3)
  Left,           // turned 90 degrees counter-clockwise to be upright (EXIF 8)
  Right,          // turned 90 degrees clockwise to be upright (EXIF 6)
  UpMirrored,     // mirrored left to right (EXIF 2)
  DownMirrored,   // mirrored top to bottom (EXIF 4)
  LeftMirrored,   // mirrored along the main diagonal (EXIF 5)
  RightMirrored,  // mirrored along the other diagonal (EXIF 7)
};

// Up for a value outside 1-8.
ImageOrientation fromExifOrientation(int exifValue);
// Whether the orientation swaps width and height.
bool swapsAxes(ImageOrientation orientation);

class Bitmap {
 public:
  static constexpr int kBytesPerPixel = 4;

  // A bitmap of transparent black pixels; a platform error (code
  // kFileReadTooLarge) for a size that is empty or too large.
  static Result<Bitmap> create(int width, int height);
  static Result<Bitmap> create(PixelSize size) { return create(size.width, size.height); }
  // Whether create() would accept the size.
  static bool isAcceptableSize(std::int64_t width, std::int64_t height);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelSize size() const { return {width_, height_}; }
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * kBytesPerPixel; }

  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::uint8_t* row(int y) { return data() + static_cast<std::size_t>(y) * bytesPerRow(); }
  const std::uint8_t* row(int y) const { return data() + static_cast<std::size_t>(y) * bytesPerRow(); }

  // Preconditions: 0 <= x < width, 0 <= y < height.
  Rgba pixel(int x, int y) const;
  void setPixel(int x, int y, Rgba colour);
  void fill(Rgba colour);
  // Fills the part of the rectangle that lies inside the bitmap.
  void fillRect(int x, int y, int width, int height, Rgba colour);

  // The pixels turned as `orientation` says, so that they are seen upright.
  Bitmap oriented(ImageOrientation orientation) const;
  // The part of the bitmap inside the rectangle, which is first clipped to
  // the bitmap; nullopt when nothing is left.
  std::optional<Bitmap> cropped(int x, int y, int width, int height) const;
  // Resampled to exactly `size` (Lanczos filter, alpha-correct).
  Result<Bitmap> scaled(PixelSize size) const;
  // Scaled by the larger of the two ratios so that `size` is covered with
  // the proportions kept, and centred, so that the overflow on one axis is
  // cut off equally on both sides: the fill a thumbnail square needs.
  Result<Bitmap> scaledToFill(PixelSize size) const;

  friend bool operator==(const Bitmap&, const Bitmap&) = default;

 private:
  Bitmap(int width, int height, std::vector<std::uint8_t> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace platform
