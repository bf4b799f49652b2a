/*
 * Reads barcodes from an 8-bit grey buffer through the ZXing library and keeps a process-wide list
 * of readers. decode() checks the buffer and wraps it in a ZXing view. It asks for QR codes only
 * or for any format, according to the reader's Formats, and turns ZXing's corner positions into
 * platform points. The registry is created on first use holding one MultiFormatReader.
 * registerFormatReader() and formatReaders() both take its mutex, and callers get a copy of the
 * list, so later registrations do not change a list already returned.
 */
#include "qrcode/FormatReader.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>


#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace fv {

std::string TwoDDecoderResult::description() const {
  return platform::format("<%@: %p> %@", "TwoDDecoderResult", static_cast<const void*>(this), text_);
}

std::optional<TwoDDecoderResult> FormatReader::decode(const LuminanceBuffer& buffer,
                                                      const std::shared_ptr<ResultPointCallback>&) const {
  // Rejects a null pointer, a non-positive size or a stride shorter than a row, since the view
  // would otherwise read past each row; for example, width 640 with bytesPerRow 600 throws.
  if (buffer.data == nullptr || buffer.width <= 0 || buffer.height <= 0 ||
      buffer.bytesPerRow < static_cast<std::size_t>(buffer.width))
    throw std::invalid_argument("the grey buffer is empty or its rows are shorter than its width");
  const ZXing::ImageView view(buffer.data, buffer.width, buffer.height, ZXing::ImageFormat::Lum,
                              static_cast<int>(buffer.bytesPerRow));
  ZXing::DecodeHints hints;
  hints.setBinarizer(ZXing::Binarizer::LocalAverage);
  hints.setFormats(formats_ == Formats::QRCode ? ZXing::BarcodeFormats(ZXing::BarcodeFormat::QRCode)
                                               : ZXing::BarcodeFormats(ZXing::BarcodeFormat::Any));
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  // A search that finds nothing gives an invalid result, which is answered as nullopt rather than
  // an exception.
  if (!result.isValid()) return std::nullopt;
  std::vector<platform::Point> points;
  for (const auto& corner : result.position())
    points.push_back({static_cast<double>(corner.x), static_cast<double>(corner.y)});
  return TwoDDecoderResult(result.text(), std::move(points));
}

namespace {

struct ReaderRegistry {
  platform::Mutex mutex;
  std::vector<std::shared_ptr<FormatReader>> readers GUARDED_BY(mutex);
};

// Never destroyed: a reader may be looked up while the process exits.
ReaderRegistry& readerRegistry() {
  static auto* registry = [] {
    auto* r = new ReaderRegistry;
    platform::MutexLock lock(r->mutex);  // not shared yet: for the analysis
    r->readers.push_back(std::make_shared<MultiFormatReader>());
    return r;
  }();
  return *registry;
}

}  // namespace

void FormatReader::registerFormatReader(std::shared_ptr<FormatReader> reader) {
  if (!reader) return;
  auto& registry = readerRegistry();
  platform::MutexLock lock(registry.mutex);
  // Readers are compared by pointer, so the same object registered twice is kept once, while two
  // distinct readers of one format both stay.
  for (const auto& r : registry.readers)
    if (r == reader) return;  // a set: once each
  registry.readers.push_back(std::move(reader));
}

std::vector<std::shared_ptr<FormatReader>> FormatReader::formatReaders() {
  auto& registry = readerRegistry();
  platform::MutexLock lock(registry.mutex);
  return registry.readers;
}

}  // namespace fv
