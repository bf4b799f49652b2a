/*
 * Runs the scanner screen on a simulated device. Camera frames come from an installed frame source
 * at ten a second, a manual clock and a UI driver advance time, and a counting QR reader records
 * how many frames it decodes and at what size. OverlayView geometry (viewfinder, buttons, frame
 * crop, point mapping) is checked on its own. The ScannerTest fixture resets the shared
 * application, launches a single-screen app, and on teardown removes the frame source before the
 * driver goes. The scenarios cover the first read, cropping, cancelling, dismissal, the licence
 * alert, the status bar, a missing sound and one-dimensional mode.
 */
#include "qrcode/ZXingWidgetController.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/views/CapturePreviewView.h"
#include "qrcode/QrcodeTestSupport.h"
#include "qrcode/ZembraEncoder.h"

namespace fv {
namespace {

const std::string kScanLink = "https://www.ferrovane.io/k/482913";
const std::string kOtherLink = "https://www.ferrovane.io/k/777777";

// A camera frame as the capture output hands it over.
platform::VideoSampleBuffer sampleOf(const platform::Bitmap& picture) {
  // Copies whole rows, row padding included, and swaps bytes 0 and 2 of each pixel to turn the
  // bitmap's RGBA into BGRA, with alpha forced to 255.
  platform::VideoSampleBuffer sample;
  sample.width = picture.width();
  sample.height = picture.height();
  sample.bytesPerRow = picture.bytesPerRow();
  sample.bgra.resize(sample.bytesPerRow * static_cast<std::size_t>(sample.height));
  for (std::size_t i = 0; i < sample.bgra.size(); i += 4) {
    sample.bgra[i] = picture.data()[i + 2];
    sample.bgra[i + 1] = picture.data()[i + 1];
    sample.bgra[i + 2] = picture.data()[i];
    sample.bgra[i + 3] = 255;
  }
  return sample;
}

// A 480 x 360 frame (the Medium preset) with a code of `side` pixels whose
// top-left corner is at (x, y); no code for an empty link.
platform::Bitmap scanFrame(const std::string& link, int x = 165, int y = 105, int side = 150, int width = 480,
                           int height = 360) {
  // An empty link gives a plain white frame, used as a camera view with nothing to read.
  if (link.empty()) return fvtest::frameWithCode(width, height);
  const auto code = ZembraEncoder::encode(link, side);
  // The defaults centre the code: (480 - 150) / 2 = 165 and (360 - 150) / 2 = 105.
  return fvtest::frameWithCode(width, height, &*code, x, y);
}

// Counts the reads, then reads QR codes.
struct CountingReader : QRCodeReader {
  // mutable because decode() is const; the counters only observe calls.
  mutable int reads = 0;
  std::optional<TwoDDecoderResult> decode(const LuminanceBuffer& buffer,
                                          const std::shared_ptr<ResultPointCallback>& callback) const override {
    ++reads;
    // The buffer's size shows how much of the camera frame the scanner handed over after cropping.
    lastWidth = buffer.width;
    lastHeight = buffer.height;
    return QRCodeReader::decode(buffer, callback);
  }
  mutable int lastWidth = 0, lastHeight = 0;
};

// The receive screen's part: every answer written down; the scanner
// dismissed on the first, as that screen does.
struct ScanAnswers : ZXingScannerDelegate {
  std::vector<std::string> answers;
  std::function<void()> onAnswer;
  void ZXingScannerDidScan(const std::optional<std::string>& text) override {
    // A missing text (a cancel) is recorded as "(nil)", so the answers show both reads and cancels
    // in order.
    answers.push_back(text.value_or("(nil)"));
    if (onAnswer) onAnswer();
  }
};

class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    // Resets the shared application first, so the status bar state and opened URLs left by earlier
    // tests do not leak in.
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  ~ScannerTest() override {
    // The frame source goes first, so no frame arrives while the driver and application are being
    // torn down.
    platform::CaptureDevice::installFrameSource(nullptr);
    driver.reset();
    platform::Application::sharedApplication().reset();
  }

  // The scanner presented over the application's screen, frames from
  // `frames` at ten a second.
  void present(std::vector<platform::Bitmap> frames) {
    platform::CaptureDevice::installFrameSource(platform::frameListSource(std::move(frames), 10));
    // The reader is set before presenting, so even the first frame goes through the counting
    // reader.
    scanner->setReaders({reader});
    app->screen->presentViewController(scanner, true);
    driver->settle();
  }
  // Moves the manual clock forward in 20 ms steps, so the frame source and the main loop run as
  // they would in real time.
  void play(double seconds) { EXPECT_TRUE(driver->advance(platform::Duration(seconds), platform::Duration(0.02))); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // Members are built in declaration order, so the manual clock exists before it is installed
  // here, and it stays installed while the driver and scanner below are alive.
  platform::ScopedClock useClock{clock};
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app =
      std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
  std::shared_ptr<ScanAnswers> answers = std::make_shared<ScanAnswers>();
  std::shared_ptr<ZXingScanner> scanner = ZXingScanner::create(answers);
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();
};

TEST(OverlayGeometryTest, ViewfinderButtonsAndFrameCrop) {
  auto overlay = OverlayView::create({0, 0, 320, 480}, true, ScanMode::QRCode);
  // A 300-point square with 10-point side margins, centred vertically: (480 - 300) / 2 = 90.
  EXPECT_EQ(overlay->cropRect(), platform::Rect(10, 90, 300, 300));
  // 100 wide and centred horizontally, (320 - 100) / 2 = 110, with its bottom at 460.
  EXPECT_EQ(overlay->cancelButton()->frame(), platform::Rect(110, 410, 100, 50));
  const platform::Rect info = overlay->licenseButton()->frame();
  EXPECT_DOUBLE_EQ(info.maxX(), 310);
  EXPECT_DOUBLE_EQ(info.maxY(), 470);
  // In one-dimensional mode with false, the crop is the whole view less a 10-point margin all
  // round.
  EXPECT_EQ(OverlayView::create({0, 0, 320, 480}, false, ScanMode::OneD)->cropRect(), platform::Rect(10, 10, 300, 460));

  const struct {
    int frameW, frameH;
    platform::Size crop;
    platform::Rect read;
  } crops[] = {
      {480, 360, {300, 300}, {90, 30, 300, 300}},
      {960, 540, {300, 300}, {330, 120, 300, 300}},
      {480, 240, {300, 300}, {90, 0, 300, 240}},   // wider than the frame is high: kept inside
      {200, 150, {300, 300}, {0, 0, 200, 150}},
      {480, 360, {0, 300}, {}},                    // nothing to read
  };
  // The crop is centred in the frame and clamped to it: 480x360 with 300x300 gives x (480 - 300) /
  // 2 = 90 and y 30; a 240-high frame keeps y 0 and height 240; a zero-width crop gives an empty
  // rect.
  for (const auto& c : crops)
    EXPECT_EQ(ZXingWidgetController::frameCropRect(c.frameW, c.frameH, c.crop), c.read) << c.frameW << "x" << c.frameH;
}

TEST(OverlayGeometryTest, PointsTurnAQuarterIntoTheView) {
  const struct {
    platform::Point grey, view;
  } points[] = {
      {{150, 150}, {150, 150}},  // the middle stays
      {{0, 0}, {300, 0}},        // the frame's top left is the view's top right
      {{300, 0}, {300, 300}},
      {{0, 300}, {0, 0}},
      {{200, 100}, {200, 200}},
  };
  // The expected points follow view x = 300 - grey y and view y = grey x; for example (200, 100)
  // maps to (100 + 100, 200).
  for (const auto& p : points) EXPECT_EQ(OverlayView::mappedPoint(p.grey, {300, 300}), p.view);
}

TEST(OverlayPointsTest, KeepsTheLastFourAndTintsForAResult) {
  auto overlay = OverlayView::create({0, 0, 320, 480}, true, ScanMode::QRCode);
  // Six points go in; the expected list holds only the last four.
  for (int i = 0; i < 6; ++i) overlay->setPoint({double(i), 0});
  EXPECT_EQ(overlay->points(), (std::vector<platform::Point>{{2, 0}, {3, 0}, {4, 0}, {5, 0}}));
  EXPECT_EQ(overlay->backgroundColor().alpha(), 0);
  // Setting points for a result tints the background red at a quarter alpha; clearing them with
  // nullopt empties the list.
  overlay->setPoints(std::vector<platform::Point>{{1, 1}});
  EXPECT_EQ(overlay->points().size(), 1u);
  EXPECT_DOUBLE_EQ(overlay->backgroundColor().alpha(), 0.25);
  EXPECT_DOUBLE_EQ(overlay->backgroundColor().redComponent(), 1);
  overlay->setPoints(std::nullopt);
  EXPECT_TRUE(overlay->points().empty());
}

TEST_F(ScannerTest, ReadsTheFirstFrameWithACodeOnceWithTheWholeText) {
  // Two blank frames, then two codes: only the first code may be answered, and the second is never
  // decoded.
  present({scanFrame(""), scanFrame(""), scanFrame(kScanLink), scanFrame(kOtherLink)});
  EXPECT_TRUE(platform::Application::sharedApplication().isStatusBarHidden());
  ASSERT_TRUE(scanner->captureSession());
  EXPECT_EQ(scanner->captureSession()->sessionPreset(), platform::kCaptureSessionPresetMedium);
  play(1);
  EXPECT_EQ(answers->answers, std::vector<std::string>{kScanLink});
  // Two blank frames plus the one that read: decoding stops once a code is found.
  EXPECT_EQ(reader->reads, 3) << "frames after the read are not decoded";
  // A 480x360 frame is cropped to the 300x300 middle, as in the crop table.
  EXPECT_EQ(reader->lastWidth, 300);
  EXPECT_EQ(reader->lastHeight, 300);
  EXPECT_FALSE(scanner->isDecoding());
  EXPECT_FALSE(platform::Application::sharedApplication().isStatusBarHidden());
  EXPECT_EQ(scanner->overlayView()->points().size(), 4u);  // where the code was found
  // Writes a screenshot of the screen after the read.
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("scanner-after-read.png").string())));
}

TEST_F(ScannerTest, OnlyTheMiddleOfTheFrameIsRead) {
  // Inside x 90..390, y 30..330 it reads; at the frame's left edge not.
  const auto code = ZembraEncoder::encode(kScanLink, 85);
  present({fvtest::frameWithCode(480, 360, &*code, 0, 100, {90, 96, 104, 255})});
  play(0.5);
  // Half a second at ten frames a second: the frames keep being read, and none of them answers.
  EXPECT_GE(reader->reads, 3);
  EXPECT_TRUE(answers->answers.empty());
  EXPECT_TRUE(scanner->isDecoding());
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("scanner-scanning.png").string())));
}

TEST_F(ScannerTest, AFrameSmallerThanTheViewfinderIsReadWithinIt) {
  // A 300x240 frame is smaller than the 300x300 crop, so the whole frame is read; the 160-pixel
  // code at (70, 40) lies inside it.
  present({scanFrame(kScanLink, 70, 40, 160, 300, 240)});
  play(0.3);
  EXPECT_EQ(answers->answers, std::vector<std::string>{kScanLink});
  EXPECT_EQ(reader->lastWidth, 300);
  EXPECT_EQ(reader->lastHeight, 240);
}

TEST_F(ScannerTest, CancelAnswersNilAndStopsTheCamera) {
  present({scanFrame("")});
  play(0.2);
  // Tapping cancel must answer with no text, drop the capture session and show the status bar
  // again.
  ASSERT_TRUE(driver->tap(*scanner->overlayView()->cancelButton()).ok());
  EXPECT_EQ(answers->answers, std::vector<std::string>{"(nil)"});
  EXPECT_TRUE(scanner->wasCancelled());
  EXPECT_FALSE(scanner->captureSession());
  EXPECT_FALSE(platform::Application::sharedApplication().isStatusBarHidden());
}

TEST_F(ScannerTest, CancelRightAfterAReadGivesOneAnswer) {
  present({scanFrame("")});
  platform::CaptureVideoDataOutput output;
  // Feeds one frame directly. Decoding stops at once, but the answer is only delivered later on
  // the main loop.
  scanner->didOutputSampleBuffer(output, sampleOf(scanFrame(kScanLink)));
  EXPECT_FALSE(scanner->isDecoding());
  // Cancelling before that delivery must leave only the cancel's answer; the pending read is
  // dropped.
  scanner->cancelled();  // before the read's report arrives
  play(0.3);
  EXPECT_EQ(answers->answers, std::vector<std::string>{"(nil)"});
}

TEST_F(ScannerTest, NoFrameIsReadAfterTheScreenWentAway) {
  present({scanFrame("")});
  play(0.25);
  const int reads = reader->reads;
  EXPECT_GT(reads, 0);
  // After dismissal the capture session is gone, so playing on must not raise the read count or
  // give an answer.
  scanner->dismissViewController(true);
  driver->settle();
  EXPECT_FALSE(scanner->captureSession());
  EXPECT_FALSE(scanner->isDecoding());
  play(0.5);
  EXPECT_EQ(reader->reads, reads);
  EXPECT_TRUE(answers->answers.empty());
}

TEST_F(ScannerTest, LicenceNoticeOpensTheLicencePage) {
  present({scanFrame("")});
  // The licence button opens an alert whose other button opens the licence page.
  ASSERT_TRUE(driver->tap(*scanner->overlayView()->licenseButton()).ok());
  auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "License");
  EXPECT_EQ(alert->message(),
            "Scanning functionality provided by ZXing library, licensed under Apache 2.0 license.");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"OK", "View License"}));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("scanner-licence.png").string())));
  // firstOtherButtonIndex is "View License"; tapping it must record the licence URL as opened.
  ASSERT_TRUE(alert->tapButton(alert->firstOtherButtonIndex()));
  driver->settle();
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs(),
            std::vector<std::string>{OverlayView::kLicenseUrl});
}

TEST_F(ScannerTest, AStatusBarHiddenBeforeStaysHiddenAndAMissingSoundIsLogged) {
  // The status bar was hidden before the scanner appeared, so it must still be hidden after the
  // scanner restores it.
  platform::Application::sharedApplication().setStatusBarHidden(true);
  scanner->setSoundToPlay("/nonexistent/nearSound.caf");
  platform::LogCapture capture;
  present({scanFrame(kScanLink)});
  play(0.3);
  EXPECT_EQ(answers->answers, std::vector<std::string>{kScanLink});
  EXPECT_TRUE(platform::Application::sharedApplication().isStatusBarHidden());
  const auto lines = capture.lines();
  // The log names only the file's last path component, not the whole path.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Problem loading nearSound.caf"), lines.end());
}

struct WidgetAnswers : ZXingDelegate {
  std::vector<std::string> texts;
  void zxingControllerDidScanResult(ZXingWidgetController&, const std::string& text) override { texts.push_back(text); }
};

TEST_F(ScannerTest, OneDModeReadsABarCodeAlongTheMiddleLine) {
  // A bar code standing upright in the frame's middle: the strip under the
  // red line crosses every bar.
  const auto bars = ZXing::ToMatrix<std::uint8_t>(
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Code128).setMargin(10).encode(std::string("FV-482913"), 260, 60));
  platform::Bitmap frame = scanFrame("");
  for (int i = 0; i < bars.width(); ++i)
    for (int j = 0; j < bars.height(); ++j) {
      const std::uint8_t v = bars.get(i, j);
      // Writes module (i, j) at (200 + j, 50 + i), turning the bar code a quarter, so its length
      // runs down the frame from row 50 and its bars lie across it.
      frame.setPixel(200 + j, 50 + i, {v, v, v, 255});
    }
  auto widgetAnswers = std::make_shared<WidgetAnswers>();
  auto widget = ZXingWidgetController::create(widgetAnswers, true, ScanMode::OneD);
  widget->setReaders({std::make_shared<MultiFormatReader>()});
  // A still frame source hands over the same frame ten times a second.
  platform::CaptureDevice::installFrameSource(platform::stillFrameSource(frame, 10));
  app->screen->presentViewController(widget, true);
  driver->settle();
  play(0.3);
  EXPECT_EQ(widgetAnswers->texts, std::vector<std::string>{"FV-482913"});
  // In one-dimensional mode, the viewfinder is the whole view less its margins.
  EXPECT_EQ(widget->overlayView()->cropRect(), platform::Rect(10, 10, 300, 460));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("scanner-one-d.png").string())));
}

TEST(ScannerPlatformTest, PortraitOnlyAndTheMachineDecidesFocus) {
  // The screen is never presented, so these checks need neither a frame source nor the fixture.
  auto scanner = ZXingScanner::create({});
  EXPECT_FALSE(scanner->shouldAutorotate());
  EXPECT_EQ(scanner->supportedInterfaceOrientations(), platform::kOrientationMaskPortrait);
  EXPECT_EQ(ZXingWidgetController::getPlatform(), platform::Device::current().model());
  EXPECT_FALSE(ZXingWidgetController::fixedFocus());
  EXPECT_FALSE(scanner->torchIsOn());
  scanner->setTorch(true);  // the camera has none
  // Turning the torch on has no effect on a camera without one.
  EXPECT_FALSE(scanner->torchIsOn());
}

}  // namespace
}  // namespace fv
