#pragma once
// OverlayView is the scanner's viewfinder, laid over the camera picture: a
// white square (the crop the frames are read from), the instructions above
// it, the points a read found, a Cancel button below it and the scanning
// library's licence notice behind an info button.
//
// Easy to get wrong: points arrive in grey-buffer pixels of the camera's
// landscape frame; they are turned a quarter to the portrait view when
// drawn (mappedPoint). The delegate (the scanner) is held weakly. Main
// thread only; make it with create().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/views/View.h"

namespace platform {
class Button;
class Label;
}  // namespace platform

namespace fv {

class OverlayViewDelegate {
 public:
  virtual ~OverlayViewDelegate() = default;
  // The user pressed Cancel.
  virtual void cancelled() {}
};

enum class ScanMode { QRCode, OneD };

class OverlayView : public platform::View, public platform::AlertViewDelegate {
 public:
  // The most points shown at once.
  static constexpr std::size_t kMaxPoints = 4;
  // The page the licence alert's second button opens.
  static constexpr const char* kLicenseUrl = "https://www.apache.org/licenses/LICENSE-2.0";

  static std::shared_ptr<OverlayView> create(platform::Rect frame, bool cancelEnabled, ScanMode mode,
                                             bool showLicense = true);
  OverlayView(platform::Rect frame, bool cancelEnabled, ScanMode mode, bool showLicense);

  void setDelegate(std::weak_ptr<OverlayViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<OverlayViewDelegate> delegate() const { return delegate_.lock(); }

  // The viewfinder square in view points.
  platform::Rect cropRect() const { return cropRect_; }
  const std::vector<platform::Point>& points() const { return points_; }
  // Replaces the points; a list (even empty) tints the overlay white,
  // none clears the points and the tint.
  void setPoints(std::optional<std::vector<platform::Point>> points);
  // Adds one point, dropping the oldest when four are held.
  void setPoint(platform::Point point);

  // From the Cancel button: tells the delegate.
  void cancel();
  // From the info button.
  void showLicenseAlert();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::string& displayedMessage() const { return displayedMessage_; }
  void setDisplayedMessage(std::string message);
  const std::string& cancelButtonTitle() const { return cancelButtonTitle_; }
  void setCancelButtonTitle(std::string title);
  bool cancelEnabled() const { return cancelEnabled_; }
  ScanMode mode() const { return mode_; }
  const std::shared_ptr<platform::Button>& cancelButton() const { return cancelButton_; }
  const std::shared_ptr<platform::Button>& licenseButton() const { return licenseButton_; }
  const std::shared_ptr<platform::Label>& instructionsLabel() const { return instructionsLabel_; }

  // Where a grey-buffer point of a crop `cropSize` wide and high lands in
  // the overlay, relative to the crop's origin.
  static platform::Point mappedPoint(platform::Point point, platform::Size cropSize);
  // The viewfinder of a view of `bounds`.
  static platform::Rect cropRectFor(platform::Rect bounds, ScanMode mode);

  void layoutSubviews() override;
  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;

 private:
  void buildOverlaySubviews(bool showLicense);

  std::weak_ptr<OverlayViewDelegate> delegate_;
  platform::Rect cropRect_;
  std::vector<platform::Point> points_;
  std::shared_ptr<platform::Button> cancelButton_;
  std::shared_ptr<platform::Button> licenseButton_;
  std::shared_ptr<platform::Label> instructionsLabel_;
  std::string displayedMessage_;
  std::string cancelButtonTitle_;
  bool cancelEnabled_;
  ScanMode mode_;
};

}  // namespace fv
