#pragma once
// Image is decoded picture data as the screens and thumbnails use it: the
// stored pixels (a Bitmap), the scale that turns pixels into points, and the
// orientation in which the pixels are to be seen. JPEG and PNG files and
// data are read (a JPEG's EXIF orientation is kept as the image's
// orientation) and written.
//
// Easy to get wrong: bitmap() is the pixels as stored, which for a photo
// taken with the phone turned is sideways; use uprightBitmap() (or size(),
// which already accounts for it) wherever an upright picture is meant. PNG
// and JPEG data made from an Image are always upright and carry no
// orientation of their own.
//
// Decoding takes outside input: the header's size is checked before any
// pixel memory is allocated (see Bitmap), and a file is read in pieces,
// never whole. Nothing here keeps state; every function is safe from any
// thread.

#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Geometry.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"

namespace platform {

enum class ImageFormat { Jpeg, Png };

// What an image file's header says, without decoding the pixels.
struct ImageInfo {
  ImageFormat format = ImageFormat::Jpeg;
  PixelSize pixelSize;  // as stored
  ImageOrientation orientation = ImageOrientation::Up;
};

struct ImageDecodeOptions {
  // When set, a JPEG is decoded at 1/2, 1/4 or 1/8 of its size (the
  // decoder's DCT scaling, far cheaper than decoding everything and
  // scaling down), the smallest of these that still covers this size in
  // both dimensions once upright. PNG always decodes at full size.
  std::optional<PixelSize> minimumSize;
};

// A JPEG header may name at most this many pixels, however small it is to
// be decoded: it bounds the work a hostile file can cause.
inline constexpr std::int64_t kMaxImageSourcePixels = std::int64_t{1} << 28;

class Image {
 public:
  explicit Image(Bitmap bitmap, double scale = 1.0, ImageOrientation orientation = ImageOrientation::Up);

  // A JPEG or PNG file or data. Errors: the file error when the file cannot
  // be read; kFileReadCorruptFile for data that is not a readable JPEG or
  // PNG (truncated data included); kFileReadTooLarge for a size refused
  // before allocating. Decoded images have scale 1.
  static Result<Image> fromFile(const std::string& path, ImageDecodeOptions options = {});
  static Result<Image> fromData(ByteView data, ImageDecodeOptions options = {});
  // The header alone (format, stored size, orientation); errors as above.
  static Result<ImageInfo> infoOfFile(const std::string& path);

  const Bitmap& bitmap() const { return bitmap_; }
  double scale() const { return scale_; }
  ImageOrientation orientation() const { return orientation_; }
  // Upright size in pixels and in points (pixels divided by the scale).
  PixelSize pixelSize() const;
  Size size() const;

  // A stretchable image (a button's background): drawn larger, its corners
  // inside the cap insets (points) stay as they are, the edges between them
  // stretch along their length and the middle both ways. None unless set.
  const EdgeInsets& capInsets() const { return capInsets_; }
  bool isStretchable() const;
  Image resizableImage(EdgeInsets capInsets) const;
  // The older form: caps of these widths on the left and at the top, the
  // point after each stretching, the rest a cap on the right and bottom
  // (0: that axis scales whole).
  Image stretchableImage(int leftCapWidth, int topCapHeight) const;
  Bitmap uprightBitmap() const { return bitmap_.oriented(orientation_); }

  // Encoded upright. Alpha goes into PNG; JPEG has none and keeps the colour
  // channels as they are. `quality` runs from 0 (smallest) to 1 (best).
  Result<Bytes> pngData() const;
  Result<Bytes> jpegData(double quality) const;

 private:
  Bitmap bitmap_;
  double scale_;
  ImageOrientation orientation_;
  EdgeInsets capInsets_;
};

// The square-or-rectangle thumbnail of an image file: decoded as small as
// the size allows, turned upright, then filled and centred (Bitmap's
// scaledToFill). Errors as Image::fromFile.
Result<Bitmap> thumbnailOfImageFile(const std::string& path, PixelSize size);

}  // namespace platform
