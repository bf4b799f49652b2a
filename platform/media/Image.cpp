#include "platform/media/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/ImageCodecs.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"

namespace platform {

namespace {

using image_codec::EncodedSource;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::optional<ImageFormat> formatOf(ByteView head) {
  if (head.size() >= 3 && head.data()[0] == 0xFF && head.data()[1] == 0xD8 && head.data()[2] == 0xFF)
    return ImageFormat::Jpeg;
  if (head.size() >= sizeof kPngSignature && std::memcmp(head.data(), kPngSignature, sizeof kPngSignature) == 0)
    return ImageFormat::Png;
  return std::nullopt;
}

// The format named by the source's first bytes.
std::optional<ImageFormat> sniff(const EncodedSource& source, Error* error) {
  std::optional<ImageFormat> format;
  if (source.path) {
    auto file = FileHandle::openForReading(*source.path);
    if (!file) {
      assignError(error, file.error());
      return std::nullopt;
    }
    auto head = file->read(sizeof kPngSignature);
    if (!head) {
      assignError(error, head.error());
      return std::nullopt;
    }
    format = formatOf(*head);
  } else {
    format = formatOf(source.bytes);
  }
  if (!format)
    assignError(error, mediaError(cocoa_error::kFileReadCorruptFile, "not a JPEG or PNG image", source.name()));
  return format;
}

std::optional<Image> decode(const EncodedSource& source, const ImageDecodeOptions& options, Error* error) {
  auto format = sniff(source, error);
  if (!format) return std::nullopt;
  return *format == ImageFormat::Jpeg ? image_codec::decodeJpeg(source, options, error)
                                      : image_codec::decodePng(source, error);
}

}  // namespace

namespace image_codec {

std::optional<Bitmap> bitmapFor(const EncodedSource& source, PixelSize size, Error* error) {
  if (!Bitmap::isAcceptableSize(size.width, size.height)) {
    assignError(error, mediaError(cocoa_error::kFileReadTooLarge,
                                  "image size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                      " is empty or too large",
                                  source.name()));
    return std::nullopt;
  }
  return Bitmap::create(size, error);
}

}  // namespace image_codec

Image::Image(Bitmap bitmap, double scale, ImageOrientation orientation)
    : bitmap_(std::move(bitmap)), scale_(scale > 0 ? scale : 1.0), orientation_(orientation) {}

std::optional<Image> Image::fromFile(const std::string& path, ImageDecodeOptions options, Error* error) {
  return decode(EncodedSource{&path, {}}, options, error);
}

std::optional<Image> Image::fromData(ByteView data, ImageDecodeOptions options, Error* error) {
  return decode(EncodedSource{nullptr, data}, options, error);
}

std::optional<ImageInfo> Image::infoOfFile(const std::string& path, Error* error) {
  EncodedSource source{&path, {}};
  auto format = sniff(source, error);
  if (!format) return std::nullopt;
  return *format == ImageFormat::Jpeg ? image_codec::jpegInfo(source, error) : image_codec::pngInfo(source, error);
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
    caps.right = std::max(0.0, points.width - leftCapWidth - 1);
  }
  if (topCapHeight > 0) {
    caps.top = topCapHeight;
    caps.bottom = std::max(0.0, points.height - topCapHeight - 1);
  }
  return resizableImage(caps);
}

std::optional<Bytes> Image::pngData(Error* error) const {
  if (orientation_ == ImageOrientation::Up) return image_codec::encodePng(bitmap_, error);
  return image_codec::encodePng(uprightBitmap(), error);
}

std::optional<Bytes> Image::jpegData(double quality, Error* error) const {
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 99.0)) + 1;
  if (orientation_ == ImageOrientation::Up) return image_codec::encodeJpeg(bitmap_, q, error);
  return image_codec::encodeJpeg(uprightBitmap(), q, error);
}

std::optional<Bitmap> thumbnailOfImageFile(const std::string& path, PixelSize size, Error* error) {
  auto image = Image::fromFile(path, ImageDecodeOptions{size}, error);
  if (!image) return std::nullopt;
  if (image->orientation() == ImageOrientation::Up) return image->bitmap().scaledToFill(size, error);
  return image->uprightBitmap().scaledToFill(size, error);
}

}  // namespace platform
