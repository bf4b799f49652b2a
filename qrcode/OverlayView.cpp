/*
 * Draws the scanner's viewfinder and owns its controls. create() builds the view and then its
 * buttons and label, because wiring the controls to the view needs the view already held by a
 * shared_ptr. layoutSubviews() recomputes the crop square from the current bounds before placing
 * the controls around it. draw() strokes that same square, the mode's guide (a red line or the
 * message) and one small green square per stored point. The point list is capped at kMaxPoints and
 * is replaced or extended by setPoints() and setPoint(), each of which asks for a redraw.
 */
#include "qrcode/OverlayView.h"

#include <algorithm>
#include <numbers>

#include "platform/device/Bundle.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

// Inset of the crop from the view's sides, and of the licence button from the bottom-right corner.
constexpr double kOverlayMargin = 10;
constexpr double kCancelWidth = 100;
constexpr double kCancelHeight = 50;
constexpr double kCancelGap = 20;
constexpr double kPointSide = 10;
constexpr double kMessageFontSize = 18;
constexpr double kPointsTintAlpha = 0.25;

// Passes the key and the English text to the main bundle's localizedString.
std::string overlayText(std::string_view key, std::string_view english) {
  return platform::Bundle::main().localizedString(key, english);
}

}  // namespace

std::shared_ptr<OverlayView> OverlayView::create(platform::Rect frame, bool cancelEnabled, ScanMode mode,
                                                 bool showLicense) {
  auto overlay = std::make_shared<OverlayView>(frame, cancelEnabled, mode, showLicense);
  // Done after construction because buildOverlaySubviews calls shared_from_this, which needs the
  // overlay already owned by the shared_ptr made above.
  overlay->buildOverlaySubviews(showLicense);
  return overlay;
}

OverlayView::OverlayView(platform::Rect frame, bool cancelEnabled, ScanMode mode, bool /*showLicense*/)
    : platform::View(frame), cancelEnabled_(cancelEnabled), mode_(mode) {
  setBackgroundColor(platform::Color::clear());
  setOpaque(false);
  // Set here as well as in layoutSubviews, so cropRect() is valid even on an overlay built without
  // create().
  cropRect_ = cropRectFor(bounds(), mode);
  displayedMessage_ = overlayText("OverlayView displayed message",
                                  "Place a barcode inside the viewfinder rectangle to scan it.");
}

void OverlayView::buildOverlaySubviews(bool showLicense) {
  auto self = std::static_pointer_cast<OverlayView>(shared_from_this());
  if (cancelEnabled_) {
    cancelButton_ = std::make_shared<platform::Button>(platform::ButtonType::System);
    cancelButton_->setBackgroundColor(platform::Color::white());
    // A title set through setCancelButtonTitle() wins over the localized Cancel.
    cancelButton_->setTitle(cancelButtonTitle_.empty()
                                ? overlayText("OverlayView cancel button title", "Cancel")
                                : cancelButtonTitle_);
    cancelButton_->addTarget(self, &OverlayView::cancel, platform::kControlEventTouchUpInside);
    addSubview(cancelButton_);
  }
  if (showLicense) {
    licenseButton_ = std::make_shared<platform::Button>(platform::ButtonType::InfoLight);
    licenseButton_->sizeToFit();
    licenseButton_->addTarget(self, &OverlayView::showLicenseAlert, platform::kControlEventTouchUpInside);
    addSubview(licenseButton_);
  }
  if (mode_ == ScanMode::OneD) {
    instructionsLabel_ = std::make_shared<platform::Label>();
    // If the font cannot be found, the label keeps its default font.
    if (auto helvetica = platform::Font::named("Helvetica", 15)) instructionsLabel_->setFont(*helvetica);
    instructionsLabel_->setTextColor(platform::Color::white());
    instructionsLabel_->setBackgroundColor(platform::Color::clear());
    instructionsLabel_->setTextAlignment(platform::TextAlignment::Center);
    instructionsLabel_->setText(
        overlayText("OverlayView 1d instructions", "Place a red line over the bar code to be scanned."));
    addSubview(instructionsLabel_);
  }
  // Places the controls just made at once rather than waiting for a layout pass.
  layoutSubviews();
}

platform::Rect OverlayView::cropRectFor(platform::Rect bounds, ScanMode mode) {
  const double w = bounds.width();
  const double h = bounds.height();
  // OneD takes the whole view less the margin. Otherwise the crop is a square as wide as the view
  // less both margins, centred vertically: bounds of 320 x 480 give {10, 90, 300, 300}, or {10,
  // 10, 300, 460} in OneD.
  if (mode == ScanMode::OneD) return {kOverlayMargin, kOverlayMargin, w - 2 * kOverlayMargin, h - 2 * kOverlayMargin};
  const double side = w - 2 * kOverlayMargin;
  return {kOverlayMargin, (h - side) / 2, side, side};
}

// Turns the point a quarter about the crop's centre: with a 300 x 300 crop, (50, 100) becomes (150
// + 50, 150 - 100) = (200, 50), and the centre (150, 150) stays put.
platform::Point OverlayView::mappedPoint(platform::Point p, platform::Size crop) {
  // A quarter turn from the camera's landscape frame to the portrait view.
  return {crop.width / 2 - (p.y - crop.height / 2), crop.height / 2 + (p.x - crop.width / 2)};
}

void OverlayView::layoutSubviews() {
  // Bounds may have changed since the last layout, so the crop is recomputed before anything is
  // placed against it.
  cropRect_ = cropRectFor(bounds(), mode_);
  const double w = bounds().width();
  if (cancelButton_)
    cancelButton_->setFrame({(w - kCancelWidth) / 2, cropRect_.maxY() + kCancelGap, kCancelWidth, kCancelHeight});
  if (licenseButton_) {
    const platform::Size size = licenseButton_->frame().size;
    // Keeps the size sizeToFit gave it and sits in the bottom-right corner, kOverlayMargin in from
    // both edges.
    licenseButton_->setFrame({w - kOverlayMargin - size.width, bounds().height() - kOverlayMargin - size.height,
                              size.width, size.height});
  }
  if (instructionsLabel_) {
    // Read along the long side, as the phone is held for a bar code.
    instructionsLabel_->setTransform(platform::AffineTransform::rotation(std::numbers::pi / 2));
    // The bounds are set unrotated: their width becomes the vertical extent after the quarter
    // turn, so it spans the view's height less both margins.
    instructionsLabel_->setBounds({0, 0, bounds().height() - 2 * kOverlayMargin, 30});
    // Centred vertically and 30 points in from the crop's left edge.
    instructionsLabel_->setCenter({cropRect_.minX() + 30, bounds().midY()});
  }
}

void OverlayView::setPoints(std::optional<std::vector<platform::Point>> points) {
  // Moving the value out leaves `points` engaged, so the tint test below still sees whether a list
  // was passed.
  points_ = points ? std::move(*points) : std::vector<platform::Point>{};
  // Keeps the newest kMaxPoints by dropping from the front: of six points, the last four stay.
  if (points_.size() > kMaxPoints) points_.erase(points_.begin(), points_.end() - kMaxPoints);
  if (points) setBackgroundColor(platform::Color::grey(1, kPointsTintAlpha));
  else setBackgroundColor(platform::Color::clear());
  setNeedsDisplay();
}

void OverlayView::setPoint(platform::Point point) {
  // Drops the oldest first, so the list holds at most kMaxPoints points in arrival order.
  if (points_.size() >= kMaxPoints) points_.erase(points_.begin());
  points_.push_back(point);
  setNeedsDisplay();
}

void OverlayView::cancel() {
  // The delegate is held weakly; if the scanner is gone, the press does nothing.
  if (auto delegate = delegate_.lock()) delegate->cancelled();
}

void OverlayView::showLicenseAlert() {
  auto self = std::static_pointer_cast<OverlayView>(shared_from_this());
  // The overlay itself is the alert's delegate, so the user's choice comes back to
  // clickedButtonAtIndex.
  auto alert = std::make_shared<platform::AlertView>(
      overlayText("OverlayView license alert title", "License"),
      overlayText("OverlayView license alert message",
                  "Scanning functionality provided by ZXing library, licensed under Apache 2.0 license."),
      std::static_pointer_cast<platform::AlertViewDelegate>(self),
      overlayText("OverlayView license alert cancel title", "OK"),
      std::vector<std::string>{overlayText("OverlayView license alert view title", "View License")});
  alert->show();
}

void OverlayView::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Only the View License button opens the licence page; any other button does nothing here.
  if (buttonIndex == alert.firstOtherButtonIndex()) platform::Application::sharedApplication().openURL(kLicenseUrl);
}

void OverlayView::setDisplayedMessage(std::string message) {
  displayedMessage_ = std::move(message);
  setNeedsDisplay();
}

void OverlayView::setCancelButtonTitle(std::string title) {
  cancelButtonTitle_ = std::move(title);
  // An empty title is stored but leaves the button's current title in place. With cancel disabled
  // there is no button, and only the stored title changes.
  if (cancelButton_ && !cancelButtonTitle_.empty()) cancelButton_->setTitle(cancelButtonTitle_);
}

void OverlayView::draw(platform::GraphicsContext& context, const platform::Rect& rect) {
  // Draws the background first, which setPoints() tints whenever a list is given.
  platform::View::draw(context, rect);
  context.setStrokeColor(platform::Color::white());
  context.setLineWidth(1);
  context.strokeRect(cropRect_);
  if (mode_ == ScanMode::OneD) {
    context.setStrokeColor(platform::Color::red());
    context.beginPath();
    // The guide runs down the view's horizontal middle across the crop's full height.
    context.moveTo({bounds().midX(), cropRect_.minY()});
    context.lineTo({bounds().midX(), cropRect_.maxY()});
    context.strokePath();
  } else {
    // The message ends at the square's top edge, centred above it.
    const platform::Font font = platform::Font::systemFont(kMessageFontSize);
    const double width = bounds().width() - 2 * kOverlayMargin;
    // Wraps to the view's width less the margins, at most as tall as the space above the crop.
    const platform::Size size = platform::textSize(displayedMessage_, font, {width, cropRect_.minY()},
                                                   platform::LineBreakMode::WordWrap);
    context.setFillColor(platform::Color::white());
    context.drawText(displayedMessage_, {kOverlayMargin, cropRect_.minY() - size.height, width, size.height}, font,
                     platform::TextAlignment::Center);
  }
  context.setStrokeColor(platform::Color::green());
  // Each point is mapped into the crop and drawn as a 10-point green square centred on it, offset
  // by the crop's origin.
  for (const auto& p : points_) {
    const platform::Point at = mappedPoint(p, cropRect_.size);
    context.strokeRect({cropRect_.minX() + at.x - kPointSide / 2, cropRect_.minY() + at.y - kPointSide / 2,
                        kPointSide, kPointSide});
  }
}

}  // namespace fv
