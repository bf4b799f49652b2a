/*
 * Reads and writes JPEG and PNG pictures as Image values, choosing a codec from the first bytes of
 * a file or memory buffer. Each decode first sniffs the format (for a file, by opening it and
 * reading only its head) and then hands the same EncodedSource to the JPEG or PNG codec, which
 * opens the file again itself. An Image keeps its pixels as stored plus an orientation. Sizes,
 * encodings and thumbnails make an upright copy only when the orientation is not Up.
 */
#include "platform/media/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/Try.h"
#include "platform/media/ImageCodecs.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"

namespace platform {

namespace {

using image_codec::EncodedSource;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Answers JPEG when the first three bytes match and PNG when the whole eight-byte signature
// matches; a head shorter than a test, an empty one included, fails it and answers nothing.
std::optional<ImageFormat> formatOf(ByteView head) {
  if (head.size() >= 3 && head.data()[0] == 0xFF && head.data()[1] == 0xD8 && head.data()[2] == 0xFF)
    return ImageFormat::Jpeg;
  if (head.size() >= sizeof kPngSignature && std::memcmp(head.data(), kPngSignature, sizeof kPngSignature) == 0)
    return ImageFormat::Png;
  return std::nullopt;
}

// The format named by the source's first bytes.
Result<ImageFormat> sniff(const EncodedSource& source) {
  std::optional<ImageFormat> format;
  if (source.path) {
    auto file = FERRO_TRY(FileHandle::openForReading(*source.path));
    // Only the signature's length is read; a shorter file simply gives a shorter head.
    auto head = FERRO_TRY(file.read(sizeof kPngSignature));
    format = formatOf(head);
  } else {
    format = formatOf(source.bytes);
  }
  if (!format) return mediaError(cocoa_error::kFileReadCorruptFile, "not a JPEG or PNG image", source.name());
  return *format;
}

Result<Image> decode(const EncodedSource& source, const ImageDecodeOptions& options) {
  auto format = FERRO_TRY(sniff(source));
  return format == ImageFormat::Jpeg ? image_codec::decodeJpeg(source, options) : image_codec::decodePng(source);
}

}  // namespace

namespace image_codec {

Result<Bitmap> bitmapFor(const EncodedSource& source, PixelSize size) {
  // A size Bitmap refuses, zero included, is reported here before any pixel memory is allocated.
  if (!Bitmap::isAcceptableSize(size.width, size.height)) {
    return mediaError(cocoa_error::kFileReadTooLarge,
                      "image size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                          " is empty or too large",
                      source.name());
  }
  return Bitmap::create(size);
}

}  // namespace image_codec

Image::Image(Bitmap bitmap, double scale, ImageOrientation orientation)
    : bitmap_(std::move(bitmap)), scale_(scale > 0 ? scale : 1.0), orientation_(orientation) {}

Result<Image> Image::fromFile(const std::string& path, ImageDecodeOptions options) {
  return decode(EncodedSource{&path, {}}, options);
}

Result<Image> Image::fromData(ByteView data, ImageDecodeOptions options) {
  return decode(EncodedSource{nullptr, data}, options);
}

Result<ImageInfo> Image::infoOfFile(const std::string& path) {
  EncodedSource source{&path, {}};
  auto format = FERRO_TRY(sniff(source));
  return format == ImageFormat::Jpeg ? image_codec::jpegInfo(source) : image_codec::pngInfo(source);
}

PixelSize Image::pixelSize() const {
  PixelSize s = bitmap_.size();
  if (swapsAxes(orientation_)) std::swap(s.width, s.height);
  return s;
}

Size Image::size() const {
  PixelSize s = pixelSize();
  return {s.width / scale_, s.height / scale_};
}

bool Image::isStretchable() const { return capInsets_ != EdgeInsets{}; }

Image Image::resizableImage(EdgeInsets capInsets) const {
  Image copy = *this;
  const Size points = size();
  // Clamps the first inset into [0, total] and the second into what remains, so the two never
  // overlap: with 20 points, left 15 and right 10 become 15 and 5.
  const auto clampPair = [](double& a, double& b, double total) {
    a = std::clamp(a, 0.0, total);
    b = std::clamp(b, 0.0, total - a);
  };
  clampPair(capInsets.left, capInsets.right, points.width);
  clampPair(capInsets.top, capInsets.bottom, points.height);
  copy.capInsets_ = capInsets;
  return copy;
}

Image Image::stretchableImage(int leftCapWidth, int topCapHeight) const {
  const Size points = size();
  EdgeInsets caps;
  if (leftCapWidth > 0) {
    caps.left = leftCapWidth;
    // The right cap takes everything except the left cap and one stretching point: width 40 with
    // leftCapWidth 10 gives right 29, never below zero.
    caps.right = std::max(0.0, points.width - leftCapWidth - 1);
  }
  if (topCapHeight > 0) {
    caps.top = topCapHeight;
    caps.bottom = std::max(0.0, points.height - topCapHeight - 1);
  }
  return resizableImage(caps);
}

Result<Bytes> Image::pngData() const {
  // An Up image is encoded from the stored bitmap without making an oriented copy.
  if (orientation_ == ImageOrientation::Up) return image_codec::encodePng(bitmap_);
  return image_codec::encodePng(uprightBitmap());
}

Result<Bytes> Image::jpegData(double quality) const {
  // Maps 0..1 onto the codec's 1..100: 0 gives 1, 1 gives 100, and 0.9 gives lround(89.1) + 1 =
  // 90.
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 99.0)) + 1;
  if (orientation_ == ImageOrientation::Up) return image_codec::encodeJpeg(bitmap_, q);
  return image_codec::encodeJpeg(uprightBitmap(), q);
}

Result<Bitmap> thumbnailOfImageFile(const std::string& path, PixelSize size) {
  // The thumbnail size becomes the minimum size, so a JPEG is decoded at the strongest DCT
  // reduction that still covers it before the fill.
  auto image = FERRO_TRY(Image::fromFile(path, ImageDecodeOptions{size}));
  if (image.orientation() == ImageOrientation::Up) return image.bitmap().scaledToFill(size);
  return image.uprightBitmap().scaledToFill(size);
}

}  // namespace platform
