/*
 * These tests install a still picture as the camera's frame source, run scanner screens under a
 * UiDriver on a manual clock, and check the preview through printed text, rendered pixels and a
 * recording. Each test removes the frame source only after its inner scope has destroyed the
 * driver and the app.
 */
#include "platform/ui/views/CapturePreviewView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/media/Camera.h"
#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "testing/TemporaryDirectory.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;

// A scanner's screen: the camera's picture behind everything.
struct ScannerScreen : ViewController {
  // The preview takes the root view's bounds when the view loads, so it covers the screen. The
  // session starts only in viewDidAppear, so frames arrive after the screen is shown.
  std::shared_ptr<CaptureSession> session = std::make_shared<CaptureSession>();
  std::shared_ptr<CapturePreviewView> preview;
  void viewDidLoad() override {
    preview = std::make_shared<CapturePreviewView>(view()->bounds(), session);
    view()->addSubview(preview);
  }
  void viewDidAppear(bool) override {
    session->addInput(CaptureDevice::defaultDevice());
    session->setSessionPreset(kCaptureSessionPresetMedium);
    session->startRunning();
  }
};

TEST(CapturePreviewViewTest, ThePreviewShowsTheLatestFrameFillingTheView) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  auto picture = *Bitmap::create(480, 360);
  picture.fill(Rgba{220, 30, 40, 255});
  CaptureDevice::installFrameSource(stillFrameSource(picture, 10));
  {
    UiDriver driver;
    auto app = std::make_shared<fvtest::SingleScreenApp<ScannerScreen>>();
    ASSERT_TRUE(driver.launch(app));
    // A fresh view with no session prints the no-picture text.
    EXPECT_EQ(CapturePreviewView().printedText(), "camera preview (no picture)");
    ASSERT_TRUE(succeeded(driver.advance(0.2s)));
    EXPECT_NE(driver.printScreen().find("camera preview 480x360"), std::string::npos);
    const auto screen = driver.renderScreen();
    ASSERT_TRUE(screen);
    // Filled: the 4:3 frame covers the whole tall screen, corners too.
    EXPECT_TRUE(fvtest::near(fvtest::pixelAt(*screen, Point{160, 300}, 2), Rgba{220, 30, 40, 255}));
    EXPECT_TRUE(fvtest::near(fvtest::pixelAt(*screen, Point{2, 470}, 2), Rgba{220, 30, 40, 255}));
    // The session is stopped before the driver and the screen go away.
    app->screen->session->stopRunning();
  }
  CaptureDevice::installFrameSource(nullptr);
}

// A scanner that reads the code in its first frame and closes at once: the
// frame arrives, is read and the screen goes within one turn of the loop.
struct ReadAtOnceScanner : ScannerScreen, CaptureVideoDataOutputDelegate {
  std::shared_ptr<CaptureVideoDataOutput> output = std::make_shared<CaptureVideoDataOutput>();
  bool read = false;
  void viewDidAppear(bool animated) override {
    // shared_from_this gives a pointer to this screen, which is cast to the delegate base so the
    // output can hold it.
    output->setSampleBufferDelegate(std::dynamic_pointer_cast<CaptureVideoDataOutputDelegate>(shared_from_this()));
    session->addOutput(output);
    // The output is added before the base class starts the session, so the very first frame
    // reaches didOutputSampleBuffer.
    ScannerScreen::viewDidAppear(animated);
  }
  std::string screenName() const override { return "ReadAtOnceScanner"; }
  void didOutputSampleBuffer(CaptureVideoDataOutput&, const VideoSampleBuffer&) override {
    read = true;
    session->stopRunning();
    dismissViewController(false);
  }
};

struct StartScreen : ViewController {
  std::string screenName() const override { return "StartScreen"; }
};

TEST(CapturePreviewViewTest, AScannerThatClosesOnItsFirstFrameIsRecordedShowingThatFrame) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  fvtest::TemporaryDirectory folder{"record-scanner"};
  auto picture = *Bitmap::create(480, 360);
  picture.fill(Rgba{20, 160, 60, 255});
  CaptureDevice::installFrameSource(stillFrameSource(picture, 10));
  {
    UiDriver driver;
    auto app = std::make_shared<fvtest::SingleScreenApp<StartScreen>>();
    ASSERT_TRUE(driver.launch(app));
    ASSERT_TRUE(succeeded(driver.recordTo(folder.path().string())));
    auto scanner = std::make_shared<ReadAtOnceScanner>();
    app->screen->presentViewController(scanner, false);
    // This waits, for at most 2s, until the frame has been read and StartScreen is on top again.
    ASSERT_TRUE(succeeded(driver.runUntil([&] { return scanner->read && driver.topScreen() == app->screen; }, 2s)));
    std::string scannerText;
    std::filesystem::path scannerPicture;
    // Recorded files carry the screen's name. The .txt file is the scanner's printed text, and the
    // other matching file is its picture.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename();
      if (name.find("ReadAtOnceScanner") == std::string::npos) continue;
      if (entry.path().extension() == ".txt") {
        std::ifstream in(entry.path());
        scannerText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        scannerPicture = entry.path();
      }
    }
    EXPECT_NE(scannerText.find("camera preview 480x360"), std::string::npos) << "recorded: " << scannerText;
    ASSERT_FALSE(scannerPicture.empty()) << "the scanner's screen has no picture";
    auto shown = Image::fromFile(scannerPicture.string());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(fvtest::near(fvtest::pixelAt(shown->bitmap(), Point{160, 300}, Screen::main().scale()), Rgba{20, 160, 60, 255}))
        << "the picture shows the camera's frame";
  }
  CaptureDevice::installFrameSource(nullptr);
}

}  // namespace
}  // namespace platform
