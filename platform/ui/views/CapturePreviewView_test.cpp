#include "platform/ui/views/CapturePreviewView.h"

#include <gtest/gtest.h>

#include "platform/media/Camera.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;

// A scanner's screen: the camera's picture behind everything.
struct ScannerScreen : ViewController {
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
    EXPECT_EQ(CapturePreviewView().printedText(), "camera preview (no picture)");
    ASSERT_TRUE(succeeded(driver.advance(0.2s)));
    EXPECT_NE(driver.printScreen().find("camera preview 480x360"), std::string::npos);
    const auto screen = driver.renderScreen();
    ASSERT_TRUE(screen);
    // Filled: the 4:3 frame covers the whole tall screen, corners too.
    EXPECT_TRUE(fvtest::near(fvtest::pixelAt(*screen, Point{160, 300}, 2), Rgba{220, 30, 40, 255}));
    EXPECT_TRUE(fvtest::near(fvtest::pixelAt(*screen, Point{2, 470}, 2), Rgba{220, 30, 40, 255}));
    app->screen->session->stopRunning();
  }
  CaptureDevice::installFrameSource(nullptr);
}

}  // namespace
}  // namespace platform
