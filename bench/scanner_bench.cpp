// The scanner's work on one camera frame (the viewfinder's part cut from a
// 960 x 540 BGRA frame, turned grey, read for a QR code, the report run on
// the main loop) beside the reading library alone on a ready grey copy of
// the same part, in the same run.

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/runtime/RunLoop.h"
#include "qrcode/Decoder.h"
#include "qrcode/ZXingWidgetController.h"
#include "qrcode/ZembraEncoder.h"

namespace {

const std::string kBenchLink = "https://www.ferrovane.io/k/482913";
constexpr int kFrameWidth = 960;
constexpr int kFrameHeight = 540;
constexpr int kCodeSide = 220;

// The frame: a grey scene with the code in the middle.
platform::VideoSampleBuffer benchFrame() {
  const auto code = fv::ZembraEncoder::encode(kBenchLink, kCodeSide);
  if (!code) std::abort();
  platform::VideoSampleBuffer frame;
  frame.width = kFrameWidth;
  frame.height = kFrameHeight;
  frame.bytesPerRow = kFrameWidth * 4;
  frame.bgra.assign(frame.bytesPerRow * kFrameHeight, 0);
  const int x0 = (kFrameWidth - kCodeSide) / 2, y0 = (kFrameHeight - kCodeSide) / 2;
  for (int y = 0; y < kFrameHeight; ++y)
    for (int x = 0; x < kFrameWidth; ++x) {
      std::uint8_t* p = frame.bgra.data() + static_cast<std::size_t>(y) * frame.bytesPerRow + x * 4;
      const bool inCode = x >= x0 && x < x0 + kCodeSide && y >= y0 && y < y0 + kCodeSide;
      const std::uint8_t v = inCode ? code->pixel(x - x0, y - y0)[0] : 96;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return frame;
}

void pumpBenchLoop() {
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
}

void BM_ScannerFrame(benchmark::State& state) {
  const auto frame = benchFrame();
  auto scanner = fv::ZXingScanner::create({});
  for (auto _ : state) {
    if (!scanner->readFrame(frame)) state.SkipWithError("the frame did not read");
    pumpBenchLoop();
  }
}
BENCHMARK(BM_ScannerFrame)->Unit(benchmark::kMicrosecond);

void BM_LibraryAloneOnGrey(benchmark::State& state) {
  const auto frame = benchFrame();
  auto scanner = fv::ZXingScanner::create({});
  const platform::Rect crop =
      fv::ZXingWidgetController::frameCropRect(frame.width, frame.height, scanner->overlayView()->cropRect().size);
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(crop.width() * crop.height()));
  for (int y = 0; y < int(crop.height()); ++y)
    for (int x = 0; x < int(crop.width()); ++x)
      grey[static_cast<std::size_t>(y * int(crop.width()) + x)] =
          frame.bgra[static_cast<std::size_t>(y + int(crop.minY())) * frame.bytesPerRow +
                     static_cast<std::size_t>(x + int(crop.minX())) * 4];
  const ZXing::ImageView view(grey.data(), int(crop.width()), int(crop.height()), ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setBinarizer(ZXing::Binarizer::LocalAverage);
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  for (auto _ : state) {
    const auto result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) state.SkipWithError("the grey copy did not read");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LibraryAloneOnGrey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
