#pragma once
// ZXingWidgetController is the camera scanner screen: the live camera
// picture under the viewfinder overlay; frames are read one at a time,
// each cut to the viewfinder's size from the middle of the frame, until one
// yields a code; then the delegate hears the text (or the cancellation).
// ZXingScanner is the application's kind: QR codes only, one message of its
// own. The screen never closes itself: its delegate dismisses it.
//
// Easy to get wrong: scanning runs from viewDidAppear until the first read,
// a cancel or the screen going away, and never comes back without a new
// appearance; each appearance gives its delegate at most one answer (a
// Cancel pressed while a read's report is on its way wins, and the read is
// dropped). Reports reach the screen through the main loop and are dropped
// when it is gone. Portrait only; the status bar is hidden while it shows.
// Main thread only; make it with create().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/Camera.h"
#include "platform/ui/navigation/ViewController.h"
#include "qrcode/Decoder.h"
#include "qrcode/OverlayView.h"

namespace platform {
class CapturePreviewView;
}

namespace fv {

class ZXingWidgetController;

class ZXingDelegate {
 public:
  virtual ~ZXingDelegate() = default;
  virtual void zxingControllerDidScanResult(ZXingWidgetController&, const std::string& /*result*/) {}
  virtual void zxingControllerDidCancel(ZXingWidgetController&) {}
};

class ZXingWidgetController : public platform::ViewController,
                              public DecoderDelegate,
                              public OverlayViewDelegate,
                              public platform::CaptureVideoDataOutputDelegate {
 public:
  // The strip a 1-D read takes: this wide, starting this far left of the
  // viewfinder's middle.
  static constexpr int kOneDStripWidth = 10;
  static constexpr double kOneDStripOffset = 11;

  static std::shared_ptr<ZXingWidgetController> create(std::weak_ptr<ZXingDelegate> delegate, bool showCancel,
                                                       ScanMode mode, bool showLicense = true);
  ZXingWidgetController(bool showCancel, ScanMode mode, bool showLicense);
  ~ZXingWidgetController() override;

  std::shared_ptr<ZXingDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZXingDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::vector<std::shared_ptr<FormatReader>>& readers() const { return readers_; }
  void setReaders(std::vector<std::shared_ptr<FormatReader>> readers) { readers_ = std::move(readers); }
  const std::shared_ptr<OverlayView>& overlayView() const { return overlayView_; }
  const std::shared_ptr<platform::CaptureSession>& captureSession() const { return captureSession_; }
  const std::shared_ptr<platform::CapturePreviewView>& prevLayer() const { return prevLayer_; }
  // A sound file to play on a read; none by default (scans are silent).
  void setSoundToPlay(std::optional<std::string> path) { soundToPlay_ = std::move(path); }
  bool isDecoding() const { return decoding_; }
  bool wasCancelled() const { return wasCancelled_; }
  bool showCancel() const { return showCancel_; }
  bool showLicense() const { return showLicense_; }
  ScanMode mode() const { return mode_; }

  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  bool shouldAutorotate() const override { return false; }
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
  std::string screenName() const override { return "ZXingWidgetController"; }

  // From the overlay's Cancel button.
  void cancelled() override;
  void initCapture();
  void stopCapture();
  // The camera's torch (there may be none).
  void setTorch(bool on);
  bool torchIsOn() const;
  // The machine's hardware name, read once for the process.
  static std::string getPlatform();
  // Whether the camera cannot focus (the first phones).
  static bool fixedFocus();

  // Frames from the camera, on the main thread.
  void didOutputSampleBuffer(platform::CaptureVideoDataOutput&, const platform::VideoSampleBuffer& frame) override;
  // Reports of the frame decoders.
  void decoderDidDecodeImage(Decoder& decoder, const platform::Bitmap& image, const GreyImage& subset,
                             const TwoDDecoderResult& result) override;
  void decoderFailedToDecodeImage(Decoder& decoder, const platform::Bitmap& image, const GreyImage& subset,
                                  const std::string& reason) override;
  void decoderFoundPossibleResultPoint(Decoder& decoder, platform::Point point) override;

  // One frame's work: the viewfinder's part of the frame read by a new
  // Decoder that reports to this screen; true when it read a code. Frames
  // go here only while scanning.
  bool readFrame(const platform::VideoSampleBuffer& frame);
  // Quarter and half turns of a picture (clockwise), for 1-D strips.
  static platform::Bitmap CGImageRotated90(const platform::Bitmap& image);
  static platform::Bitmap CGImageRotated180(const platform::Bitmap& image);
  // The part of a frame read for a viewfinder of `cropSize`: centred,
  // clipped to the frame; empty when nothing is left.
  static platform::Rect frameCropRect(int frameWidth, int frameHeight, platform::Size cropSize);

 private:
  void notifyDelegate(const std::string& text);
  void showStatusBarUnlessHiddenBefore();
  std::shared_ptr<ZXingWidgetController> selfScanner();

  std::weak_ptr<ZXingDelegate> delegate_;
  std::vector<std::shared_ptr<FormatReader>> readers_;
  std::shared_ptr<OverlayView> overlayView_;
  std::shared_ptr<platform::CaptureSession> captureSession_;
  std::shared_ptr<platform::CaptureVideoDataOutput> captureOutput_;
  std::shared_ptr<platform::CapturePreviewView> prevLayer_;
  std::optional<std::string> soundToPlay_;
  std::optional<platform::SystemSoundId> beepSound_;
  bool showCancel_;
  bool showLicense_;
  ScanMode mode_;
  bool decoding_ = false;
  bool wasCancelled_ = false;
  bool isStatusBarHidden_ = false;
  // The delegate got this appearance's answer.
  bool answered_ = false;
};

class ZXingScannerDelegate {
 public:
  virtual ~ZXingScannerDelegate() = default;
  // The read text, or none when the user cancelled.
  virtual void ZXingScannerDidScan(const std::optional<std::string>& /*text*/) {}
};

class ZXingScanner : public ZXingWidgetController, public ZXingDelegate {
 public:
  // Cancel and licence buttons on, QR codes only; present it modally.
  static std::shared_ptr<ZXingScanner> create(std::weak_ptr<ZXingScannerDelegate> delegate);
  ZXingScanner() : ZXingWidgetController(true, ScanMode::QRCode, true) {}

  std::shared_ptr<ZXingScannerDelegate> scannerDelegate() const { return delegateScanner_.lock(); }
  std::string screenName() const override { return "ZXingScanner"; }

  void zxingControllerDidScanResult(ZXingWidgetController&, const std::string& result) override;
  void zxingControllerDidCancel(ZXingWidgetController&) override;

 private:
  std::weak_ptr<ZXingScannerDelegate> delegateScanner_;
};

}  // namespace fv
