/*
 * Runs a camera scanning screen. viewDidAppear builds a capture session whose frames arrive at
 * didOutputSampleBuffer. While decoding_ is set, the viewfinder-sized centre of each frame is
 * turned into an RGBA picture and handed to a fresh Decoder. A successful report plays the
 * optional sound, marks the code's points on the overlay and posts the text through the main run
 * loop to notifyDelegate. answered_ and wasCancelled_ together let each appearance give its
 * delegate at most one answer, a text or a cancel. ZXingScanner is its own ZXingDelegate and
 * passes either outcome on as one optional text.
 */
#include "qrcode/ZXingWidgetController.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/CapturePreviewView.h"
#include "platform/ui/views/View.h"

namespace fv {

std::shared_ptr<ZXingWidgetController> ZXingWidgetController::create(std::weak_ptr<ZXingDelegate> delegate,
                                                                     bool showCancel, ScanMode mode,
                                                                     bool showLicense) {
  // The overlay's delegate is set here, once a shared_ptr to the controller exists; a controller
  // made with the constructor alone gets no overlay delegate from this code.
  auto controller = std::make_shared<ZXingWidgetController>(showCancel, mode, showLicense);
  controller->setDelegate(std::move(delegate));
  controller->overlayView_->setDelegate(controller);
  return controller;
}

ZXingWidgetController::ZXingWidgetController(bool showCancel, ScanMode mode, bool showLicense)
    : showCancel_(showCancel), showLicense_(showLicense), mode_(mode) {
  setEdgesForExtendedLayout(platform::kRectEdgeAll);
  setExtendedLayoutIncludesOpaqueBars(true);
  // The overlay is sized to the main screen here and resized to the view's bounds on each
  // appearance.
  overlayView_ = OverlayView::create(platform::Screen::main().bounds(), showCancel, mode, showLicense);
}

ZXingWidgetController::~ZXingWidgetController() {
  // Stops a session still running and frees the loaded sound; the status bar is not restored here.
  if (captureSession_) captureSession_->stopRunning();
  if (beepSound_) platform::disposeSystemSound(*beepSound_);
}

std::shared_ptr<ZXingWidgetController> ZXingWidgetController::selfScanner() {
  // Needs the object to be owned by a shared_ptr already, so none of its callers may run from the
  // constructor.
  return std::static_pointer_cast<ZXingWidgetController>(shared_from_this());
}

platform::InterfaceOrientationMask ZXingWidgetController::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskPortrait;
}

// --- appearance

void ZXingWidgetController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  // The sound is loaded at most once per controller; a failed load is logged, leaves reads silent,
  // and is tried again on the next appearance.
  if (soundToPlay_ && !beepSound_) {
    auto sound = platform::createSystemSound(*soundToPlay_);
    if (sound.ok()) beepSound_ = *sound;
    else platform::log("Problem loading nearSound.caf");
  }
}

void ZXingWidgetController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  auto& app = platform::Application::sharedApplication();
  // Remembers whether the bar was already hidden, so showStatusBarUnlessHiddenBefore leaves it
  // that way.
  isStatusBarHidden_ = app.isStatusBarHidden();
  if (!isStatusBarHidden_) app.setStatusBarHidden(true);
  // Both flags are reset before capture starts, so the first frame is read and this appearance can
  // answer the delegate again.
  decoding_ = true;
  answered_ = false;
  initCapture();
  overlayView_->setFrame(view()->bounds());
  view()->addSubview(overlayView_);
  // Clears points left from an earlier read.
  overlayView_->setPoints(std::nullopt);
  wasCancelled_ = false;
}

void ZXingWidgetController::viewDidDisappear(bool animated) {
  platform::ViewController::viewDidDisappear(animated);
  showStatusBarUnlessHiddenBefore();
  overlayView_->removeFromSuperview();
  // stopCapture clears decoding_, so a frame arriving after this point is not read.
  stopCapture();
}

void ZXingWidgetController::showStatusBarUnlessHiddenBefore() {
  if (!isStatusBarHidden_) platform::Application::sharedApplication().setStatusBarHidden(false);
}

// --- capture

std::string ZXingWidgetController::getPlatform() {
  // Read once and kept for the life of the process; each call returns a copy.
  static const std::string* const machine = new std::string(platform::Device::current().model());
  return *machine;
}

bool ZXingWidgetController::fixedFocus() {
  const std::string machine = getPlatform();
  // True only for an exact match of one of these two model names.
  return machine == "iPhone1,1" || machine == "iPhone1,2";
}

void ZXingWidgetController::initCapture() {
  auto device = platform::CaptureDevice::defaultDevice();
  captureOutput_ = std::make_shared<platform::CaptureVideoDataOutput>();
  // Late frames are dropped, so reads work on recent frames instead of a backlog.
  captureOutput_->setAlwaysDiscardsLateVideoFrames(true);
  captureOutput_->setSampleBufferDelegate(std::static_pointer_cast<platform::CaptureVideoDataOutputDelegate>(selfScanner()));
  captureSession_ = std::make_shared<platform::CaptureSession>();
  // Without a camera no input is added, but the output, preset and preview are still set up.
  if (device) captureSession_->addInput(device);
  captureSession_->addOutput(captureOutput_);
  // The larger frames only on a tablet with a sharp screen that can give them.
  const bool tablet = getPlatform().starts_with("iPad");
  // An iPad with scale 2 whose camera supports 960x540 gets that preset; a phone, a scale-1 iPad
  // or no camera gets Medium.
  const bool large = platform::Screen::main().scale() > 1 && tablet && device &&
                     device->supportsSessionPreset(platform::kCaptureSessionPresetiFrame960x540);
  captureSession_->setSessionPreset(large ? platform::kCaptureSessionPresetiFrame960x540
                                          : platform::kCaptureSessionPresetMedium);
  // stopCapture drops the preview, so each appearance makes a new one.
  if (!prevLayer_) {
    prevLayer_ = std::make_shared<platform::CapturePreviewView>();
    prevLayer_->setVideoGravity(platform::VideoGravity::ResizeAspectFill);
  }
  prevLayer_->setSession(captureSession_);
  prevLayer_->setFrame(view()->bounds());
  // Index 0 keeps the preview beneath the overlay.
  view()->insertSubview(prevLayer_, 0);
  captureSession_->startRunning();
}

void ZXingWidgetController::stopCapture() {
  // Cleared first, so a frame delivered during teardown is skipped.
  decoding_ = false;
  if (captureSession_) {
    captureSession_->stopRunning();
    captureSession_->removeInput();
    captureSession_->removeOutput();
  }
  if (prevLayer_) {
    prevLayer_->removeFromSuperview();
    prevLayer_->setSession(nullptr);
  }
  // Each pointer is checked or reset, so a second call, as after a cancel followed by
  // disappearance, does nothing more.
  prevLayer_.reset();
  captureSession_.reset();
  captureOutput_.reset();
}

void ZXingWidgetController::setTorch(bool on) {
  // The default camera is looked up on each call; with no camera or no torch nothing changes.
  auto device = platform::CaptureDevice::defaultDevice();
  if (device && device->hasTorch()) device->setTorchMode(on ? platform::TorchMode::On : platform::TorchMode::Off);
}

bool ZXingWidgetController::torchIsOn() const {
  auto device = platform::CaptureDevice::defaultDevice();
  return device && device->torchMode() == platform::TorchMode::On;
}

// --- frames

platform::Rect ZXingWidgetController::frameCropRect(int frameWidth, int frameHeight, platform::Size cropSize) {
  const double w = std::floor(cropSize.width);
  const double h = std::floor(cropSize.height);
  if (w <= 0 || h <= 0) return {};
  // Centred; a viewfinder larger than the frame keeps to the frame's pixels.
  const platform::Rect centred(std::floor((frameWidth - w) / 2), std::floor((frameHeight - h) / 2), w, h);
  const platform::Rect inside = centred.intersection({0, 0, double(frameWidth), double(frameHeight)});
  return inside.isEmpty() ? platform::Rect() : inside;
}

platform::Bitmap ZXingWidgetController::CGImageRotated90(const platform::Bitmap& image) {
  return image.oriented(platform::ImageOrientation::Right);
}

platform::Bitmap ZXingWidgetController::CGImageRotated180(const platform::Bitmap& image) {
  return image.oriented(platform::ImageOrientation::Down);
}

namespace {

// The word arithmetic below reads byte 0 of each pixel, the blue one, as the low byte.
static_assert(std::endian::native == std::endian::little, "frames are turned into pictures a word at a time");

// The rectangle of a BGRA frame as an RGBA picture.
std::optional<platform::Bitmap> croppedFramePicture(const platform::VideoSampleBuffer& frame, platform::Rect crop) {
  const int x0 = static_cast<int>(crop.origin.x);
  const int y0 = static_cast<int>(crop.origin.y);
  const int w = static_cast<int>(crop.size.width);
  const int h = static_cast<int>(crop.size.height);
  // A buffer shorter than its stated rows is rejected before any row is read.
  if (frame.bgra.size() < frame.bytesPerRow * static_cast<std::size_t>(frame.height)) return std::nullopt;
  auto picture = platform::Bitmap::create(w, h);
  if (!picture) return std::nullopt;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = frame.bgra.data() + static_cast<std::size_t>(y0 + y) * frame.bytesPerRow +
                             static_cast<std::size_t>(x0) * 4;
    std::uint8_t* out = picture->row(y);
    // Whole pixels as little-endian words: B G R A becomes R G B and an
    // opaque alpha (the camera's alpha is skipped).
    for (int x = 0; x < w; ++x) {
      std::uint32_t bgra;
      std::memcpy(&bgra, in + static_cast<std::size_t>(x) * 4, 4);
      // Bytes B=10 G=20 R=30 A=40 (hex) load as 40302010; green stays, red drops to the low byte,
      // blue rises to bits 16-23, alpha becomes FF: FF102030, stored as 30 20 10 FF.
      const std::uint32_t rgba = (bgra & 0x0000FF00u) | ((bgra >> 16) & 0xFFu) | ((bgra & 0xFFu) << 16) | 0xFF000000u;
      std::memcpy(out + static_cast<std::size_t>(x) * 4, &rgba, 4);
    }
  }
  return std::move(*picture);
}

}  // namespace

void ZXingWidgetController::didOutputSampleBuffer(platform::CaptureVideoDataOutput&,
                                                  const platform::VideoSampleBuffer& frame) {
  // A successful read turns decoding_ off, so later frames are skipped until the next appearance.
  if (decoding_ && readFrame(frame)) decoding_ = false;
}

bool ZXingWidgetController::readFrame(const platform::VideoSampleBuffer& frame) {
  // Only the viewfinder's size is used: the crop is always centred in the frame, wherever the
  // viewfinder sits on screen.
  const platform::Rect crop = frameCropRect(frame.width, frame.height, overlayView_->cropRect().size);
  if (crop.isEmpty()) return false;  // nothing of the viewfinder in this frame
  auto picture = croppedFramePicture(frame, crop);
  if (!picture) return false;
  if (mode_ == ScanMode::OneD) {
    // A bar code is read along the red line: a narrow strip at the middle,
    // turned to lie across.
    const double stripX = overlayView_->cropRect().minX() + overlayView_->cropRect().width() / 2 - kOneDStripOffset;
    auto strip = picture->cropped(static_cast<int>(stripX), 0, kOneDStripWidth, picture->height());
    if (!strip) return false;
    // Three clockwise quarter turns in all, so the strip becomes 10 rows tall and as wide as the
    // crop is high.
    picture = CGImageRotated180(CGImageRotated90(*strip));
  }
  // A new decoder for each frame; it reports to this controller, and decodeImage's result is
  // readFrame's result.
  auto decoder = std::make_shared<Decoder>();
  decoder->setReaders(readers_);
  decoder->setDelegate(std::static_pointer_cast<DecoderDelegate>(selfScanner()));
  const platform::Rect whole(0, 0, picture->width(), picture->height());
  return decoder->decodeImage(std::make_shared<const platform::Bitmap>(std::move(*picture)), whole);
}

void ZXingWidgetController::decoderDidDecodeImage(Decoder& decoder, const platform::Bitmap&, const GreyImage&,
                                                  const TwoDDecoderResult& result) {
  // Detaches the decoder so it sends nothing more to this controller.
  decoder.setDelegate({});
  if (wasCancelled_ || answered_) return;  // cancelled meanwhile
  if (beepSound_) platform::playSystemSound(*beepSound_);
  overlayView_->setPoints(result.points());
  std::weak_ptr<ZXingWidgetController> weakSelf = selfScanner();
  // The text reaches the delegate later through the main loop. The weak pointer drops it if the
  // controller is gone, and notifyDelegate checks the flags again because a cancel can come in
  // between.
  platform::RunLoop::main()->post([weakSelf, text = result.text()] {
    if (auto self = weakSelf.lock()) self->notifyDelegate(text);
  });
}

void ZXingWidgetController::decoderFailedToDecodeImage(Decoder& decoder, const platform::Bitmap&, const GreyImage&,
                                                       const std::string&) {
  decoder.setDelegate({});
  overlayView_->setPoints(std::nullopt);
}

void ZXingWidgetController::decoderFoundPossibleResultPoint(Decoder&, platform::Point point) {
  overlayView_->setPoint(point);
}

void ZXingWidgetController::notifyDelegate(const std::string& text) {
  if (wasCancelled_ || answered_) return;  // Cancel came first
  // Set before calling out, so a second posted text is dropped.
  answered_ = true;
  showStatusBarUnlessHiddenBefore();
  if (auto delegate = delegate_.lock()) delegate->zxingControllerDidScanResult(*this, text);
}

void ZXingWidgetController::cancelled() {
  // Capture stops first, so no new read starts. wasCancelled_ is set before the answered_ check,
  // so a read's text still on its way is dropped in notifyDelegate. Once the text has gone out, no
  // cancel follows.
  stopCapture();
  showStatusBarUnlessHiddenBefore();
  wasCancelled_ = true;
  if (answered_) return;  // the text went out already
  answered_ = true;
  if (auto delegate = delegate_.lock()) delegate->zxingControllerDidCancel(*this);
}

// --- the application's scanner

std::shared_ptr<ZXingScanner> ZXingScanner::create(std::weak_ptr<ZXingScannerDelegate> delegate) {
  auto scanner = std::make_shared<ZXingScanner>();
  scanner->delegateScanner_ = std::move(delegate);
  // The scanner is its own ZXingDelegate; delegate_ is weak, so this does not keep it alive.
  scanner->setDelegate(std::static_pointer_cast<ZXingDelegate>(scanner));
  scanner->overlayView()->setDelegate(std::static_pointer_cast<OverlayViewDelegate>(scanner));
  // A single QR reader, so no other format is read.
  scanner->setReaders({std::make_shared<QRCodeReader>()});
  return scanner;
}

void ZXingScanner::zxingControllerDidScanResult(ZXingWidgetController&, const std::string& result) {
  if (auto delegate = delegateScanner_.lock()) delegate->ZXingScannerDidScan(result);
}

void ZXingScanner::zxingControllerDidCancel(ZXingWidgetController&) {
  // A cancel reaches the outer delegate as no text.
  if (auto delegate = delegateScanner_.lock()) delegate->ZXingScannerDidScan(std::nullopt);
}

}  // namespace fv
