#pragma once
// GenertorQRCodeViewController shows the current transfer's link as a QR
// code, so that another device can scan it and receive the files. Each
// appearance builds the image anew on a background thread (as wide in
// pixels as the image view is in points) and shows it on the main thread;
// Done closes the screen.
//
// Easy to get wrong: the link and the image view's width are read on the
// main thread before the background work starts; the work holds the screen
// only weakly, so a screen closed meanwhile just drops the image. Without a
// link (no upload under way) nothing is encoded and no image is shown.
// Main thread only; make it with create().

#include <memory>
#include <optional>
#include <string>

#include "ui/frame/FVUIViewController.h"

namespace platform {
class DispatchQueue;
class ActivityIndicator;
class BarButtonItem;
class Image;
class ImageView;
class Label;
}  // namespace platform

namespace fv {

class GenertorQRCodeViewController : public FVUIViewController {
 public:
  // The screen with its Done button.
  static std::shared_ptr<GenertorQRCodeViewController> create();
  GenertorQRCodeViewController();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  std::string screenName() const override { return "GenertorQRCodeViewController"; }

  void onPressedDone();

  const std::shared_ptr<platform::ImageView>& ivQRCode() const { return ivQRCode_; }
  const std::shared_ptr<platform::Label>& lblMessage() const { return lblMessage_; }
  const std::shared_ptr<platform::ActivityIndicator>& aivGenerating() const { return aivGenerating_; }
  const std::shared_ptr<platform::BarButtonItem>& bbtDone() const { return bbtDone_; }
  const std::shared_ptr<const platform::Image>& qrCode() const { return qrCode_; }
  // Where the image is built: a global queue unless set (tests hold one).
  void setGenerationQueue(std::shared_ptr<platform::DispatchQueue> queue) { generationQueue_ = std::move(queue); }
  // Background generations started and finished (finished: reached the
  // main thread while the screen lived), for tests.
  int generationsFinished() const { return generationsFinished_; }

 private:
  // On a background thread: the image of `link` at `width` pixels, when
  // there is a link and it fits.
  static std::shared_ptr<const platform::Image> genQRCode(const std::optional<std::string>& link, int width);
  // On the main thread.
  void drawQRCode(std::shared_ptr<const platform::Image> image);
  void layoutQRCodeViews();

  std::shared_ptr<platform::ImageView> ivQRCode_;
  std::shared_ptr<platform::Label> lblMessage_;
  std::shared_ptr<platform::ActivityIndicator> aivGenerating_;
  std::shared_ptr<platform::BarButtonItem> bbtDone_;
  std::shared_ptr<const platform::Image> qrCode_;
  std::shared_ptr<platform::DispatchQueue> generationQueue_;
  int generationsFinished_ = 0;
};

}  // namespace fv
