#include "qrcode/Decoder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "platform/core/Log.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

namespace {

// Rows of the grey buffer start on 16-byte boundaries.
constexpr std::size_t kSubsetRowAlignment = 16;

// The crop in whole pixels, inside the picture.
platform::Rect clippedCrop(const platform::Bitmap& image, platform::Rect crop) {
  const platform::Rect bounds(0, 0, image.width(), image.height());
  crop = crop.standardized();
  const double x0 = std::floor(std::max(crop.minX(), 0.0));
  const double y0 = std::floor(std::max(crop.minY(), 0.0));
  const double x1 = std::floor(std::min(crop.maxX(), bounds.maxX()));
  const double y1 = std::floor(std::min(crop.maxY(), bounds.maxY()));
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::optional<GreyImage> greySubset(const platform::Bitmap& image, platform::Rect crop) {
  crop = clippedCrop(image, crop);
  if (crop.isEmpty()) return std::nullopt;
  const int cropX = static_cast<int>(crop.origin.x);
  const int cropY = static_cast<int>(crop.origin.y);
  const int cropW = static_cast<int>(crop.size.width);
  const int cropH = static_cast<int>(crop.size.height);
  const double scale = std::min(1.0, std::max(Decoder::kSubsetSide / cropW, Decoder::kSubsetSide / cropH));

  GreyImage grey;
  grey.width = std::max(1, static_cast<int>(cropW * scale));
  grey.height = std::max(1, static_cast<int>(cropH * scale));
  grey.bytesPerRow = (static_cast<std::size_t>(grey.width) + kSubsetRowAlignment - 1) / kSubsetRowAlignment *
                     kSubsetRowAlignment;
  grey.pixels.assign(grey.bytesPerRow * static_cast<std::size_t>(grey.height), 0);

  // Nearest neighbour: each grey pixel takes the picture pixel under its
  // centre. Which columns those are is the same for every row.
  std::vector<int> columns(scale == 1 ? 0 : static_cast<std::size_t>(grey.width));
  for (int sx = 0; sx < int(columns.size()); ++sx)
    columns[static_cast<std::size_t>(sx)] =
        cropX + std::min(cropW - 1, static_cast<int>((sx + 0.5) / scale));
  // Luma weights out of 256: white stays 255 and black 0.
  const auto luma = [](const std::uint8_t* p) {
    return static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8);
  };
  for (int sy = 0; sy < grey.height; ++sy) {
    const int y = cropY + std::min(cropH - 1, static_cast<int>((sy + 0.5) / scale));
    const std::uint8_t* row = image.row(y);
    std::uint8_t* out = grey.pixels.data() + static_cast<std::size_t>(sy) * grey.bytesPerRow;
    if (scale == 1) {
      // Every pixel in order (the camera's case): a loop the compiler can vectorise.
      const std::uint8_t* in = row + static_cast<std::size_t>(cropX) * 4;
      for (int sx = 0; sx < grey.width; ++sx) out[sx] = luma(in + static_cast<std::size_t>(sx) * 4);
    } else {
      for (int sx = 0; sx < grey.width; ++sx)
        out[sx] = luma(row + static_cast<std::size_t>(columns[static_cast<std::size_t>(sx)]) * 4);
    }
  }
  return grey;
}

bool Decoder::decodeImage(std::shared_ptr<const platform::Bitmap> image) {
  const platform::Rect whole = image ? platform::Rect(0, 0, image->width(), image->height()) : platform::Rect();
  return decodeImage(std::move(image), whole);
}

bool Decoder::decodeImage(std::shared_ptr<const platform::Bitmap> image, platform::Rect cropRect) {
  image_ = std::move(image);
  cropRect_ = cropRect;
  if (!prepareSubset()) {
    postFailure();
    return false;
  }
  if (auto delegate = delegate_.lock()) delegate->decoderWillDecodeImage(*this, *image_, *subset_);
  return decode();
}

bool Decoder::prepareSubset() {
  subset_.reset();
  if (!image_) return false;
  auto grey = greySubset(*image_, cropRect_);
  if (!grey) return false;
  subset_ = std::make_shared<const GreyImage>(std::move(*grey));
  return true;
}

namespace {

// Hands the points a reader finds to its decoder while that decoder lives.
class DecoderPointForwarder : public ResultPointCallback {
 public:
  explicit DecoderPointForwarder(std::weak_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
  void foundPossibleResultPoint(platform::Point point) override {
    if (auto decoder = decoder_.lock()) decoder->resultPointCallback(point);
  }

 private:
  std::weak_ptr<Decoder> decoder_;
};

}  // namespace

bool Decoder::decode() {
  if (!subset_) {
    postFailure();
    return false;
  }
  std::shared_ptr<TwoDDecoderResult> found;
  const LuminanceBuffer buffer = subset_->luminance();
  for (const auto& reader : readers_) {
    if (!reader) continue;
    try {
      const auto callback = std::make_shared<DecoderPointForwarder>(weak_from_this());
      if (auto result = reader->decode(buffer, callback))
        found = std::make_shared<TwoDDecoderResult>(std::move(*result));  // the last success wins
    } catch (const ReaderException&) {
      // Nothing this reader can read: the next one tries.
    } catch (const std::invalid_argument&) {
    } catch (...) {
      platform::log("Caught unknown exception!");
    }
  }
  if (!found) {
    postFailure();
    return false;
  }
  // The report holds what it needs; only the delegate may be gone by then.
  platform::RunLoop::main()->post(
      [self = shared_from_this(), image = image_, subset = subset_, result = found->copy()] {
        if (auto delegate = self->delegate_.lock()) delegate->decoderDidDecodeImage(*self, *image, *subset, *result);
      });
  return true;
}

void Decoder::postFailure() {
  static const platform::Bitmap* const kNoImage = new platform::Bitmap(*platform::Bitmap::create(1, 1));
  auto image = image_;
  auto subset = subset_ ? subset_ : std::make_shared<const GreyImage>();
  platform::RunLoop::main()->post(
      [self = shared_from_this(), image, subset, reason = platform::localized(kFailureReasonKey)] {
        if (auto delegate = self->delegate_.lock())
          delegate->decoderFailedToDecodeImage(*self, image ? *image : *kNoImage, *subset, reason);
      });
}

void Decoder::resultPointCallback(platform::Point point) {
  if (auto delegate = delegate_.lock()) delegate->decoderFoundPossibleResultPoint(*this, point);
}

}  // namespace fv
