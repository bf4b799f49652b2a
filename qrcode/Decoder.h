#pragma once
// A Decoder reads one picture (a camera frame's crop): it draws the crop
// rectangle into an 8-bit grey buffer whose smaller side is at most 360
// pixels (nothing is enlarged; rows padded to 16 bytes), lets each of its
// readers try the buffer, and reports the last success or the failure to
// its delegate.
//
// Easy to get wrong: decodeImage() answers at once, but the delegate hears
// the outcome later, on the main loop (never inside the call). The posted
// report keeps the decoder, the picture and the result alive by itself; the
// delegate is held weakly, and a report for a delegate that is gone by then
// is dropped. Make decoders with std::make_shared. One picture per decoder;
// decode on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/media/Bitmap.h"
#include "qrcode/FormatReader.h"

namespace fv {

class Decoder;

// The grey picture a decoder read: `bytesPerRow` bytes a row, `width` of
// them used.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * bytesPerRow + x]; }
  LuminanceBuffer luminance() const { return {pixels.data(), width, height, bytesPerRow}; }
};

class DecoderDelegate {
 public:
  virtual ~DecoderDelegate() = default;
  // Before the readers start, inside decodeImage().
  virtual void decoderWillDecodeImage(Decoder&, const platform::Bitmap& /*image*/, const GreyImage& /*subset*/) {}
  virtual void decoderDecodingImage(Decoder&, const platform::Bitmap& /*image*/, const GreyImage& /*subset*/) {}
  // On the main loop, after decodeImage() returned.
  virtual void decoderDidDecodeImage(Decoder&, const platform::Bitmap& /*image*/, const GreyImage& /*subset*/,
                                     const TwoDDecoderResult& /*result*/) {}
  virtual void decoderFailedToDecodeImage(Decoder&, const platform::Bitmap& /*image*/, const GreyImage& /*subset*/,
                                          const std::string& /*reason*/) {}
  // A point a reader found on its way, on the decoding thread.
  virtual void decoderFoundPossibleResultPoint(Decoder&, platform::Point /*point*/) {}
};

class Decoder : public std::enable_shared_from_this<Decoder> {
 public:
  // The reason a failure report carries (localized).
  static constexpr const char* kFailureReasonKey = "Decoder BarcodeDetectionFailure";
  // The grey buffer's smaller side when the crop is larger.
  static constexpr double kSubsetSide = 360;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void setReaders(std::vector<std::shared_ptr<FormatReader>> readers) { readers_ = std::move(readers); }
  const std::vector<std::shared_ptr<FormatReader>>& readers() const { return readers_; }
  void setDelegate(std::weak_ptr<DecoderDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<DecoderDelegate> delegate() const { return delegate_.lock(); }

  // The whole picture.
  bool decodeImage(std::shared_ptr<const platform::Bitmap> image);
  // The part of the picture inside `cropRect` (pixels), clipped to the
  // picture. True when a reader read a code. A crop with nothing inside the
  // picture reads nothing and is reported as a failure.
  bool decodeImage(std::shared_ptr<const platform::Bitmap> image, platform::Rect cropRect);

  // The steps of decodeImage(), for callers that drive them alone.
  // Draws the crop into the grey buffer; false when the crop is empty.
  bool prepareSubset();
  // Runs the readers over the grey buffer and posts the report.
  bool decode();

  const std::shared_ptr<const platform::Bitmap>& image() const { return image_; }
  platform::Rect cropRect() const { return cropRect_; }
  const std::shared_ptr<const GreyImage>& subsetImage() const { return subset_; }
  int subsetWidth() const { return subset_ ? subset_->width : 0; }
  int subsetHeight() const { return subset_ ? subset_->height : 0; }
  std::size_t subsetBytesPerRow() const { return subset_ ? subset_->bytesPerRow : 0; }

  // Passes a point a reader found to the delegate, at once.
  void resultPointCallback(platform::Point point);

 private:
  void postFailure();

  std::vector<std::shared_ptr<FormatReader>> readers_;
  std::weak_ptr<DecoderDelegate> delegate_;
  std::shared_ptr<const platform::Bitmap> image_;
  platform::Rect cropRect_;
  std::shared_ptr<const GreyImage> subset_;
};

// The grey buffer of a crop (pixels, clipped to the picture by the caller),
// as a decoder draws it: nearest neighbour, the crop's top-left corner at
// the buffer's origin. nullopt when the crop is empty.
std::optional<GreyImage> greySubset(const platform::Bitmap& image, platform::Rect cropRect);

}  // namespace fv
