/*
 * Works on tightly packed RGBA bitmaps: size checks before any allocation, pixel access, clipped
 * fills and crops, reorientation by mapping each output pixel back to its source, and resampling.
 * scaled() runs each channel through the FFmpeg scaler as its own grey plane, premultiplying
 * colours by alpha around the filter only when some pixel is not opaque. scaledToFill() first cuts
 * the centred part that will be seen, then hands it to scaled().
 */
#include "platform/media/Bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/core/Try.h"
#include "platform/media/Ffmpeg.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"

namespace platform {

namespace {

// Made only once the scaler is loaded.
struct SwsContextDeleter {
  // Only reached for a context made through a scaler that loaded, so scaler() is not null here.
  void operator()(SwsContext* c) const { ffmpeg::scaler()->sws_freeContext(c); }
};

// One channel of the pixels as its own 8-bit plane.
std::vector<std::uint8_t> channelPlane(const Bitmap& b, int channel) {
  // Picks every fourth byte starting at the channel's offset, giving a tightly packed plane of
  // width*height bytes.
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(b.width()) * b.height());
  const std::uint8_t* src = b.data() + channel;
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = src[i * Bitmap::kBytesPerPixel];
  return plane;
}

// True at the first alpha below 255; a fully opaque bitmap skips premultiplying, and its alpha is
// never resampled.
bool hasTransparency(const Bitmap& b) {
  const std::uint8_t* p = b.data();
  std::size_t n = static_cast<std::size_t>(b.width()) * b.height();
  for (std::size_t i = 0; i < n; ++i)
    if (p[i * Bitmap::kBytesPerPixel + 3] != 255) return true;
  return false;
}

void premultiply(Bitmap& b) {
  std::uint8_t* p = b.data();
  std::size_t n = static_cast<std::size_t>(b.width()) * b.height();
  for (std::size_t i = 0; i < n; ++i, p += Bitmap::kBytesPerPixel)
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * p[3] + 127) / 255);
}

// The inverse of premultiply(), rounded and clamped: 100 at alpha 128 gives (25500 + 64) / 128 =
// 199. The Lanczos filter can leave a colour above its alpha, hence the clamp to 255; alpha 0
// gives black.
void unpremultiply(Bitmap& b) {
  std::uint8_t* p = b.data();
  std::size_t n = static_cast<std::size_t>(b.width()) * b.height();
  for (std::size_t i = 0; i < n; ++i, p += Bitmap::kBytesPerPixel) {
    int a = p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
  }
}

}  // namespace

// EXIF 1 and every value outside 2-8 fall to Up.
ImageOrientation fromExifOrientation(int exifValue) {
  switch (exifValue) {
    case 2: return ImageOrientation::UpMirrored;
    case 3: return ImageOrientation::Down;
    case 4: return ImageOrientation::DownMirrored;
    case 5: return ImageOrientation::LeftMirrored;
    case 6: return ImageOrientation::Right;
    case 7: return ImageOrientation::RightMirrored;
    case 8: return ImageOrientation::Left;
    default: return ImageOrientation::Up;
  }
}

bool swapsAxes(ImageOrientation o) {
  return o == ImageOrientation::Left || o == ImageOrientation::Right || o == ImageOrientation::LeftMirrored ||
         o == ImageOrientation::RightMirrored;
}

// Takes 64-bit values so that width * height cannot overflow: 20000x20000 is 400,000,000 pixels,
// above 2^26 = 67,108,864, and is refused even though each side is under 32768.
bool Bitmap::isAcceptableSize(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxBitmapDimension && height <= kMaxBitmapDimension &&
         width * height <= kMaxBitmapPixels;
}

Result<Bitmap> Bitmap::create(int width, int height) {
  if (!isAcceptableSize(width, height)) {
    return mediaError(cocoa_error::kFileReadTooLarge,
                      "image size " + std::to_string(width) + "x" + std::to_string(height) + " is empty or too large");
  }
  // Allocated only after the size check; the vector starts zeroed, i.e. transparent black (0, 0,
  // 0, 0).
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * kBytesPerPixel);
  return Bitmap(width, height, std::move(pixels));
}

Rgba Bitmap::pixel(int x, int y) const {
  // No bounds check: the caller must keep x and y inside the bitmap.
  const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * kBytesPerPixel;
  return {p[0], p[1], p[2], p[3]};
}

void Bitmap::setPixel(int x, int y, Rgba c) {
  std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * kBytesPerPixel;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void Bitmap::fill(Rgba colour) { fillRect(0, 0, width_, height_, colour); }

void Bitmap::fillRect(int x, int y, int w, int h, Rgba colour) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // The sums are done in 64 bits so that x + w cannot overflow; a rectangle wholly outside, or
  // with a width or height of zero or less, leaves x1 <= x0 or y1 <= y0 and fills nothing.
  int x1 = std::min<std::int64_t>(std::int64_t{x} + w, width_), y1 = std::min<std::int64_t>(std::int64_t{y} + h, height_);
  for (int yy = y0; yy < y1; ++yy)
    for (int xx = x0; xx < x1; ++xx) setPixel(xx, yy, colour);
}

Bitmap Bitmap::oriented(ImageOrientation o) const {
  // Up returns a plain copy.
  if (o == ImageOrientation::Up) return *this;
  const int w = width_, h = height_;
  // Quarter turns and diagonal mirrors swap the sides: a 300x100 bitmap turned Right becomes
  // 100x300.
  const int ow = swapsAxes(o) ? h : w, oh = swapsAxes(o) ? w : h;
  Bitmap out(ow, oh, std::vector<std::uint8_t>(pixels_.size()));
  for (int y = 0; y < oh; ++y) {
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < ow; ++x, dst += kBytesPerPixel) {
      // Each output pixel reads its source pixel. For Right on a 300x100 source, output (0, 0)
      // reads source (0, 99), so the bottom-left corner becomes the top-left one, as a clockwise
      // turn needs.
      int sx = x, sy = y;
      switch (o) {
        case ImageOrientation::Up: break;
        case ImageOrientation::UpMirrored: sx = w - 1 - x; break;
        case ImageOrientation::Down: sx = w - 1 - x; sy = h - 1 - y; break;
        case ImageOrientation::DownMirrored: sy = h - 1 - y; break;
        case ImageOrientation::LeftMirrored: sx = y; sy = x; break;
        case ImageOrientation::Right: sx = y; sy = h - 1 - x; break;
        case ImageOrientation::RightMirrored: sx = w - 1 - y; sy = h - 1 - x; break;
        case ImageOrientation::Left: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(dst, row(sy) + static_cast<std::size_t>(sx) * kBytesPerPixel, kBytesPerPixel);
    }
  }
  return out;
}

std::optional<Bitmap> Bitmap::cropped(int x, int y, int w, int h) const {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, width_);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, height_);
  // Clipping in 64 bits as in fillRect(); an empty result gives nullopt rather than a zero-sized
  // bitmap, which create() would refuse.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const int cw = static_cast<int>(x1 - x0), ch = static_cast<int>(y1 - y0);
  Bitmap out(cw, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch * kBytesPerPixel));
  for (int yy = 0; yy < ch; ++yy)
    std::memcpy(out.row(yy), row(y0 + yy) + static_cast<std::size_t>(x0) * kBytesPerPixel, out.bytesPerRow());
  return out;
}

Result<Bitmap> Bitmap::scaled(PixelSize size) const {
  // The target size is checked first, so an empty or oversized target fails even when it equals
  // the current size; an equal size then returns a copy.
  auto out = FERRO_TRY(create(size));
  if (size == this->size()) return *this;

  // Each channel is resampled as a grey plane: the scaler then never passes
  // the colours through another colour space, so flat areas keep their
  // exact values. Colours are premultiplied while filtered so that fully
  // transparent pixels do not bleed their (invisible) colour into the edge.
  const bool transparent = hasTransparency(*this);
  // Points either at this bitmap or at its premultiplied copy, which has to outlive the loop
  // below.
  const Bitmap* source = this;
  std::optional<Bitmap> premultiplied;
  if (transparent) {
    premultiplied = *this;
    premultiply(*premultiplied);
    source = &*premultiplied;
  }
  const ffmpeg::Scaler* scaler = ffmpeg::scaler();
  // The scaler can fail to load; that is reported as an error.
  if (!scaler) return mediaError(cocoa_error::kFileWriteUnknown, "the image scaler cannot be loaded");
  // One context serves all channels, since every plane has the same source and target sizes.
  std::unique_ptr<SwsContext, SwsContextDeleter> context(
      scaler->sws_getContext(width_, height_, AV_PIX_FMT_GRAY8, size.width, size.height, AV_PIX_FMT_GRAY8,
                             SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!context) return mediaError(cocoa_error::kFileWriteUnknown, "the image scaler refused the sizes");
  std::vector<std::uint8_t> scaledPlane(static_cast<std::size_t>(size.width) * size.height);
  for (int channel = 0; channel < kBytesPerPixel; ++channel) {
    std::uint8_t* dst = out.data() + channel;
    // An opaque source gets alpha 255 everywhere without filtering, so filter ringing cannot make
    // it partly transparent.
    if (channel == 3 && !transparent) {
      for (std::size_t i = 0; i < scaledPlane.size(); ++i) dst[i * kBytesPerPixel] = 255;
      continue;
    }
    std::vector<std::uint8_t> plane = channelPlane(*source, channel);
    const std::uint8_t* srcSlice[1] = {plane.data()};
    // Strides equal the widths because the planes are tightly packed, one byte per pixel.
    const int srcStride[1] = {width_};
    std::uint8_t* dstSlice[1] = {scaledPlane.data()};
    const int dstStride[1] = {size.width};
    scaler->sws_scale(context.get(), srcSlice, srcStride, 0, height_, dstSlice, dstStride);
    for (std::size_t i = 0; i < scaledPlane.size(); ++i) dst[i * kBytesPerPixel] = scaledPlane[i];
  }
  // Runs once, after all four channels are filtered, turning colours back to straight alpha.
  if (transparent) unpremultiply(out);
  return out;
}

Result<Bitmap> Bitmap::scaledToFill(PixelSize size) const {
  // An unacceptable target goes through create() only to get its size error.
  if (!isAcceptableSize(size.width, size.height)) return create(size);
  // Cut the part that will be seen first, then scale only that part.
  const double ratio = std::max(double(size.width) / width_, double(size.height) / height_);
  // The clamp keeps rounding from asking for more than the source has, or for zero pixels when the
  // target is tiny.
  const int cw = std::clamp(static_cast<int>(std::lround(size.width / ratio)), 1, width_);
  const int ch = std::clamp(static_cast<int>(std::lround(size.height / ratio)), 1, height_);
  // Offsets are at least 0 and the part fits inside the bitmap with at least one pixel each way,
  // so cropped() never returns nullopt here.
  auto part = cropped((width_ - cw) / 2, (height_ - ch) / 2, cw, ch);
  return part->scaled(size);
}

}  // namespace platform
