/*
 * Tests the simulated camera on a manual clock. Each test installs a frame source, builds a
 * session through session() whose output feeds a Scanner, and drives the main run loop with pump()
 * and play(). The tests then check the logged frames and drops, the pixel bytes, the sizes and the
 * errors. The fixture's destructor removes the camera and drains the loop, so the next test starts
 * with no device.
 */
#include "platform/media/Camera.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/media/MediaFixtures.h"
#include "platform/media/VideoFrame.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"

namespace platform {
namespace {

using namespace media_fixtures;

// A scanner's way with the camera: every frame and drop written down, the
// frame's colour read at its middle.
struct Scanner : CaptureVideoDataOutputDelegate {
  std::vector<std::string> log;
  std::vector<VideoSampleBuffer> frames;
  std::function<void()> whileHandling;
  void didOutputSampleBuffer(CaptureVideoDataOutput&, const VideoSampleBuffer& sample) override {
    // toBitmap converts the frame back to RGBA, so the colour check also covers the BGRA round
    // trip. The middle pixel must lie within 20 of a pure colour.
    const Rgba middle = sample.toBitmap().pixel(sample.width / 2, sample.height / 2);
    const char* colour = near(middle, kRed, 20) ? "red" : near(middle, kGreen, 20) ? "green" : near(middle, kBlue, 20) ? "blue" : "other";
    log.push_back("frame " + std::to_string(sample.index) + " " + colour);
    frames.push_back(sample);
    // Lets a test run code inside the delegate call, such as moving the clock to imitate slow
    // work.
    if (whileHandling) whileHandling();
  }
  void didDropSampleBuffer(CaptureVideoDataOutput&, std::int64_t index) override {
    log.push_back("dropped " + std::to_string(index));
  }
};

class CameraTest : public MediaTest {
 protected:
  ~CameraTest() override {
    // Pumping afterwards runs any timers left behind; their sessions are held weakly, so the
    // timers do nothing once the sessions are gone.
    CaptureDevice::installFrameSource(nullptr);
    pump();
  }
  // A session on the installed camera, feeding `scanner`.
  std::shared_ptr<CaptureSession> session() {
    auto s = std::make_shared<CaptureSession>();
    EXPECT_TRUE(s->addInput(CaptureDevice::defaultDevice()));
    auto output = std::make_shared<CaptureVideoDataOutput>();
    // The output keeps the delegate only weakly; the fixture's scanner member keeps it alive.
    output->setSampleBufferDelegate(scanner);
    EXPECT_TRUE(s->addOutput(output));
    return s;
  }
  void pump() {
    // Turns the loop with no wait until a turn handles nothing, so only work already due runs.
    while (RunLoop::main()->runOnce(Duration(0)) == RunLoop::RunResult::Handled) {
    }
  }
  // Lets `seconds` pass in steps of 10 ms, running what falls due.
  void play(double seconds) {
    pump();
    // The epsilon stops float accumulation from adding a step: play(0.35) takes 35 steps of 10 ms.
    for (double t = 0; t < seconds - 1e-9; t += 0.01) {
      clock->advance(Duration(0.01));
      pump();
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after clock, so members are initialised in the right order and the clock exists when
  // it is installed.
  ScopedClock useClock{clock};
  std::shared_ptr<Scanner> scanner = std::make_shared<Scanner>();
};

TEST_F(CameraTest, ThereIsACameraOnlyWithASourceAndNeverATorch) {
  EXPECT_EQ(CaptureDevice::defaultDevice(), nullptr);
  CaptureDevice::installFrameSource(stillFrameSource(bands(8, 8, {kRed})));
  auto camera = CaptureDevice::defaultDevice();
  ASSERT_TRUE(camera);
  EXPECT_FALSE(camera->hasTorch());
  EXPECT_FALSE(camera->isTorchModeSupported(TorchMode::On));
  EXPECT_FALSE(camera->setTorchMode(TorchMode::On));
  EXPECT_EQ(camera->torchMode(), TorchMode::Off);
  CaptureDevice::installFrameSource(nullptr);
  EXPECT_EQ(CaptureDevice::defaultDevice(), nullptr);
  // Sounds load by name and play nothing; a missing file is an error.
  std::ofstream(path("beep.caf")) << "caf";
  const auto sound = createSystemSound(path("beep.caf"));
  ASSERT_TRUE(sound.ok());
  playSystemSound(*sound);
  disposeSystemSound(*sound);
  EXPECT_FALSE(createSystemSound(path("nearSound.caf")).ok());
}

TEST_F(CameraTest, FramesComeInOrderAtTheSourcesRateAsBgra) {
  CaptureDevice::installFrameSource(
      frameListSource({bands(8, 6, {kRed}), bands(8, 6, {kGreen}), bands(8, 6, {kBlue})}, 10));
  auto s = session();
  s->startRunning();
  EXPECT_TRUE(scanner->log.empty());  // the first frame comes on the next turn
  // At 10 frames a second, frames fall due at 0, 0.1, 0.2 and 0.3 s, so 0.35 s gives four of them.
  play(0.35);
  EXPECT_EQ(scanner->log, (std::vector<std::string>{"frame 0 red", "frame 1 green", "frame 2 blue", "frame 3 red"}));
  const VideoSampleBuffer& first = scanner->frames.front();
  EXPECT_EQ(first.width, 8);
  EXPECT_EQ(first.bytesPerRow, 32u);
  // A red RGBA pixel (255, 0, 0, 255) arrives as BGRA bytes 0, 0, 255, 255.
  EXPECT_EQ(first.bgra[0], 0);    // blue
  EXPECT_EQ(first.bgra[2], 255);  // red
  EXPECT_EQ(first.bgra[3], 255);  // alpha
  // Index 3 at 10 frames a second gives 3 / 10 = 0.3 s.
  EXPECT_DOUBLE_EQ(scanner->frames[3].presentationTime, 0.3);
  EXPECT_TRUE(s->latestFrame());
  // Stopping ends delivery.
  s->stopRunning();
  play(1);
  EXPECT_EQ(scanner->log.size(), 4u);
  EXPECT_FALSE(s->isRunning());
}

TEST_F(CameraTest, FramesDueWhileOneIsHandledAreDropped) {
  CaptureDevice::installFrameSource(
      frameListSource({bands(8, 6, {kRed}), bands(8, 6, {kGreen}), bands(8, 6, {kBlue})}, 10));
  auto s = session();
  int handled = 0;
  scanner->whileHandling = [&] {
    if (++handled != 1) return;
    // Moves the clock to 0.25 s while frame 0 is handled. The nested pump delivers nothing because
    // the session is still delivering.
    clock->advance(Duration(0.25));  // a slow decode
    pump();                          // even a turn of the loop from inside delivers nothing
  };
  s->startRunning();
  // At 0.25 s, floor(2.5) = 2, so index 1 is pulled (green) and dropped, and index 2 (blue) is
  // delivered.
  play(0.03);  // to 0.28 s: frame 1 (0.1 s) came while frame 0 was handled
  EXPECT_EQ(scanner->log, (std::vector<std::string>{"frame 0 red", "dropped 1", "frame 2 blue"}));
  play(0.1);
  // Index 3 falls due at 0.3 s, and the list has wrapped back to red.
  EXPECT_EQ(scanner->log.back(), "frame 3 red");
  EXPECT_EQ(scanner->log.size(), 4u);
}

TEST_F(CameraTest, PresetsSizeTheFramesWithinWhatTheSourceGives) {
  CaptureDevice::installFrameSource(stillFrameSource(bands(960, 540, {kGreen}), 10));
  auto s = session();
  EXPECT_EQ(s->sessionPreset(), kCaptureSessionPresetHigh);
  // 1280×720 is larger than the 960×540 source, and "Enormous" names no preset.
  EXPECT_FALSE(s->setSessionPreset(kCaptureSessionPreset1280x720));
  EXPECT_FALSE(s->setSessionPreset("Enormous"));
  ASSERT_TRUE(s->setSessionPreset(kCaptureSessionPresetiFrame960x540));
  ASSERT_TRUE(s->setSessionPreset(kCaptureSessionPresetMedium));
  s->startRunning();
  play(0.05);
  // At 10 frames a second, only frame 0 falls within 0.05 s.
  ASSERT_EQ(scanner->frames.size(), 1u);
  // The Medium preset scales the 960×540 picture down to 480×360.
  EXPECT_EQ(scanner->frames[0].width, 480);
  EXPECT_EQ(scanner->frames[0].height, 360);
  EXPECT_EQ(scanner->log[0], "frame 0 green");
}

TEST_F(CameraTest, AVideoPlaysAtItsRateAndAFailingSourceStopsTheCapture) {
  writeVideo(path("scene.mp4"), {bands(64, 48, {kRed}), bands(64, 48, {kGreen}), bands(64, 48, {kBlue})});
  auto video = videoFileFrameSource(path("scene.mp4"));
  ASSERT_TRUE(video.ok());
  EXPECT_NEAR((*video)->frameRate(), 1, 0.01);
  CaptureDevice::installFrameSource(*video);
  auto s = session();
  s->startRunning();
  play(3.5);
  // Frame 3 being red shows the video reopened from its start after its third frame.
  EXPECT_EQ(scanner->log, (std::vector<std::string>{"frame 0 red", "frame 1 green", "frame 2 blue", "frame 3 red"}));
  s->stopRunning();
  std::ofstream(path("notes.mp4")) << "not a video";
  EXPECT_FALSE(videoFileFrameSource(path("notes.mp4")).ok());

  // A source that fails on its third frame.
  struct Failing : CaptureFrameSource {
    int served = 0;
    double frameRate() const override { return 10; }
    PixelSize frameSize() const override { return {4, 4}; }
    Result<Bitmap> nextFrame() override {
      // The third call fails, so frames 0 and 1 are delivered and the session fails when frame 2
      // falls due at 0.2 s.
      if (++served == 3) return Error(kCocoaErrorDomain, 259, Dictionary{{kLocalizedDescriptionKey, "the sensor failed"}});
      return bands(4, 4, {kRed});
    }
  };
  CaptureDevice::installFrameSource(std::make_shared<Failing>());
  scanner->log.clear();
  std::vector<std::string> errors;
  auto sub = NotificationCenter::defaultCenter().observe(kCaptureSessionRuntimeErrorNotification, [&](const Notification& n) {
    // Only the error's description travels in the notification; the error itself is the session's
    // lastError().
    errors.push_back(n.userInfo[kCaptureSessionErrorKey].asString());
  });
  auto failing = session();
  failing->startRunning();
  play(1);
  EXPECT_EQ(scanner->log, (std::vector<std::string>{"frame 0 red", "frame 1 red"}));
  EXPECT_FALSE(failing->isRunning());
  ASSERT_TRUE(failing->lastError());
  // Exactly one notification is posted, because the failed session delivers nothing more.
  EXPECT_EQ(errors, (std::vector<std::string>{"the sensor failed"}));
}

}  // namespace
}  // namespace platform
