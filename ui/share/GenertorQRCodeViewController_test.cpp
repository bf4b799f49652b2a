/*
 * Tests for the QR code screen: they launch the application against a test key server, start an
 * upload until its link is known, present the screen in a navigation sheet and wait on the
 * screen's generation counter. A scanner decoder reads the finished image, and it must give back
 * the transfer's link. The tests also cover a screen with no link, an image view too narrow for
 * the code, Done pressed while the builder's queue is blocked, and a second appearance that builds
 * the image again.
 */
#include "ui/share/GenertorQRCodeViewController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "platform/media/Image.h"
#include "platform/runtime/Dispatch.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "qrcode/Decoder.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "engine/KeyServerTask.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/TransferTestSupport.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {


// The clicks recorded under this id; the last test expects one more for each time the screen
// appears.
int openQrCodeClicks() { return fvtest::recordedClicks(18); }

// What a scanner would read from the image: it is put on a white ground
// with room around it, as a screen shows it.
std::optional<std::string> readQRImage(const platform::Image& image) {
  // The code is laid at (20, 20) on a white bitmap 40 wider and taller, so a 240-pixel code sits
  // on 280 by 280; the row offset of 20 * 4 bytes matches the four channels given to fill.
  const platform::Bitmap& code = image.bitmap();
  auto ground = *platform::Bitmap::create(code.width() + 40, code.height() + 40);
  ground.fill({255, 255, 255, 255});
  for (int y = 0; y < code.height(); ++y)
    std::memcpy(ground.row(y + 20) + 20 * 4, code.row(y), code.bytesPerRow());
  struct Reader : DecoderDelegate {
    std::optional<std::string> text;
    void decoderDidDecodeImage(Decoder&, const platform::Bitmap&, const GreyImage&,
                               const TwoDDecoderResult& result) override {
      text = result.text();
    }
  };
  auto reader = std::make_shared<Reader>();
  auto decoder = std::make_shared<Decoder>();
  decoder->setReaders({std::make_shared<QRCodeReader>()});
  decoder->setDelegate(reader);
  // Decoding is queued, so runDueWork must run it before the delegate has text; with nothing
  // decoded the result stays empty.
  decoder->decodeImage(std::make_shared<const platform::Bitmap>(std::move(ground)));
  fvtest::runDueWork();
  return reader->text;
}

// The application launched with its English texts; the key server answers a
// new key with its link and holds everything after it, so that the upload
// waits with its link known.
class QRCodeScreenTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  QRCodeScreenTest() {
    // Stored credentials are cleared and the API is pointed at the test key server before launch,
    // so each test starts signed out against its own server.
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(keyService.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  ~QRCodeScreenTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    // The key server holds the upload after its link, so an unfinished upload task is cancelled
    // here rather than left waiting.
    if (auto session = app->transferManager())
      if (auto task = session->upload2DeviceTask(); task && !task->isFinished()) task->cancel();
    KeyServerTask::setAuthToken(std::nullopt);
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  void startUploadWithLink() {
    app->transferManager()->runUpload2DeviceWithImages({}, {}, {}, {});
    // Empty inputs are enough; the pump returns once the key server's answer has given the manager
    // a link.
    ASSERT_TRUE(fvtest::pumpUntil([&] { return app->transferManager()->getLink().has_value(); }));
  }
  // The screen presented as the key cells present it; its image built.
  std::shared_ptr<GenertorQRCodeViewController> present(double imageWidth = 240) {
    auto screen = GenertorQRCodeViewController::create();
    auto navigation = platform::NavigationController::withRoot(screen);
    navigation->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
    navigation->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
    // Asking for the view loads it, so the image view exists and can be given its width before
    // presenting; the screen reads that width when it appears.
    screen->view();
    auto frame = screen->ivQRCode()->frame();
    frame.size = {imageWidth, imageWidth};
    screen->ivQRCode()->setFrame(frame);
    app->naviController()->presentViewController(navigation, true);
    driver->settle();
    return screen;
  }
  void waitForImage(const GenertorQRCodeViewController& screen, int generations = 1) {
    ASSERT_TRUE(fvtest::pumpUntil([&] { return screen.generationsFinished() >= generations; }));
  }

  fvtest::KeyServer keyService;
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

TEST_F(QRCodeScreenTest, ShowsTheLinkAsACodeAsWideAsTheImageView) {
  // The 240.9 case shows the point width cut down to whole pixels: both widths must give a 240 by
  // 240 image.
  for (double width : {240.0, 240.9}) {
    SCOPED_TRACE(width);
    startUploadWithLink();  // the send screen under the sheet ends the session when the sheet closes
    auto screen = present(width);
    EXPECT_EQ(screen->title(), "QR code");
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem(), screen->bbtDone());
    EXPECT_EQ(screen->lblMessage()->text(), strings.text("mvsnd_sendto_gen_qrcode_comment"));
    waitForImage(*screen);
    ASSERT_TRUE(screen->qrCode());
    EXPECT_EQ(screen->ivQRCode()->image(), screen->qrCode());
    EXPECT_EQ(screen->qrCode()->bitmap().width(), 240);
    EXPECT_EQ(screen->qrCode()->bitmap().height(), 240);
    EXPECT_EQ(readQRImage(*screen->qrCode()), app->transferManager()->getLink());
    EXPECT_FALSE(screen->aivGenerating()->isAnimating());
    EXPECT_TRUE(screen->aivGenerating()->isHidden());
    // Only the whole-number width is rendered, so one sample image is written per run.
    if (width == 240) {
      const auto shot = driver->renderScreen();
      ASSERT_TRUE(shot);
      EXPECT_TRUE(fvtest::succeeded(platform::writePng(*shot, 2, fvtest::uiSamplePath("qr-code-screen.png").string())));
    }
    screen->bbtDone()->activate();
    driver->settle();
    EXPECT_FALSE(app->naviController()->presentedViewController());
  }
}

// The first screen has no upload and so no link; its generation still finishes, but with no image.
TEST_F(QRCodeScreenTest, NoLinkOrTooNarrowGivesNoImage) {
  auto screen = present();
  waitForImage(*screen);
  EXPECT_FALSE(screen->qrCode());
  EXPECT_FALSE(screen->aivGenerating()->isAnimating());
  screen->bbtDone()->activate();
  driver->settle();
  startUploadWithLink();
  // After the link exists, a 12-point view gives a 12-pixel width, too small for the code, so
  // again no image.
  auto narrow = present(12);  // narrower than the symbol's modules
  waitForImage(*narrow);
  EXPECT_FALSE(narrow->qrCode());
}

TEST_F(QRCodeScreenTest, DoneWhileBuildingClosesAndTheImageIsDropped) {
  startUploadWithLink();
  // The builder's queue is held until the screen has closed.
  auto queue = platform::DispatchQueue::serial("qr-test");
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false, built = false;
  // This first block waits on the condition, so the screen's build, queued behind it on the serial
  // queue, cannot start until `released` is set.
  queue->async([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  });
  auto screen = GenertorQRCodeViewController::create();
  screen->setGenerationQueue(queue);
  std::weak_ptr<GenertorQRCodeViewController> weak = screen;
  app->naviController()->presentViewController(platform::NavigationController::withRoot(screen), true);
  driver->settle();
  EXPECT_TRUE(screen->aivGenerating()->isAnimating());
  screen->bbtDone()->activate();
  driver->settle();
  EXPECT_FALSE(app->naviController()->presentedViewController());
  // Dropping the test's last reference must free the screen: the pending work holds it only
  // weakly.
  screen.reset();
  EXPECT_TRUE(weak.expired());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // On a serial queue this marker runs after the build task, so `built` means the image was made
  // and posted to the main thread.
  queue->async([&] {  // after the image was built and posted
    std::lock_guard lock(mutex);
    built = true;
  });
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    std::lock_guard lock(mutex);
    return built;
  }));
  // Running the posted main-thread work now reaches an expired screen; the test passes if nothing
  // is shown or crashes.
  fvtest::runDueWork();  // the late image finds nobody
}

TEST_F(QRCodeScreenTest, EachAppearanceBuildsAgainAndReportsTheClick) {
  startUploadWithLink();
  const int before = openQrCodeClicks();
  auto screen = present();
  waitForImage(*screen);
  EXPECT_EQ(openQrCodeClicks(), before + 1);
  auto navigation = screen->navigationController();
  auto pushed = std::make_shared<platform::ViewController>();
  // Pushing and popping makes the screen appear again, which starts a second build and records a
  // second click.
  navigation->pushViewController(pushed, false);
  driver->settle();
  navigation->popViewController(false);
  driver->settle();
  waitForImage(*screen, 2);
  EXPECT_EQ(openQrCodeClicks(), before + 2);
}

}  // namespace
}  // namespace fv
