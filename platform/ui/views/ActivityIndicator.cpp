/*
 * A spinner view, hidden until startAnimating and hidden again on stop unless hidesWhenStopped is
 * off. Its style sets its size and default colour. draw always strokes twelve spokes of falling
 * opacity; the animating flag here changes only visibility and printed text.
 */
#include "platform/ui/views/ActivityIndicator.h"

#include <cmath>

#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

ActivityIndicator::ActivityIndicator(ActivityIndicatorStyle style) : style_(style) {
  // Transparent and ignoring touches; starts hidden because it starts stopped.
  setOpaque(false);
  setUserInteractionEnabled(false);
  sizeToFit();
  setHidden(true);
}

void ActivityIndicator::setStyle(ActivityIndicatorStyle style) {
  style_ = style;
  // Keeps the old centre, so changing the size between large and small does not move the spinner.
  const Point c = center();
  sizeToFit();
  setCenter(c);
}

void ActivityIndicator::startAnimating() {
  checkMainThread("ActivityIndicator::startAnimating");
  animating_ = true;
  setHidden(false);
}

void ActivityIndicator::stopAnimating() {
  checkMainThread("ActivityIndicator::stopAnimating");
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicator::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // While stopped the new setting takes effect at once; while spinning it waits for stopAnimating.
  if (!animating_) setHidden(hides);
}

Color ActivityIndicator::color() const {
  if (color_) return *color_;
  return style_ == ActivityIndicatorStyle::Gray ? Color::grey(0.45) : Color::white();
}

Size ActivityIndicator::sizeThatFits(Size) const {
  const double side = style_ == ActivityIndicatorStyle::WhiteLarge ? 37 : 20;
  return {side, side};
}

void ActivityIndicator::draw(GraphicsContext& context, const Rect&) {
  // Twelve spokes fading round the circle.
  const Rect b = bounds();
  const double radius = std::min(b.width(), b.height()) / 2;
  context.save();
  context.setLineCap(LineCap::Round);
  // The width is at least 2: a 20-point spinner, with radius 10, gets 2, and a 37-point one gets
  // 3.7.
  context.setLineWidth(std::max(2.0, radius / 5));
  for (int i = 0; i < 12; ++i) {
    // Steps 30 degrees per spoke starting straight up; opacity drops 7 percent per spoke, so spoke
    // 11 keeps 23 percent.
    const double angle = i * M_PI / 6 - M_PI / 2;
    context.setStrokeColor(color().withAlpha(color().alpha() * (1.0 - i * 0.07)));
    context.beginPath();
    context.moveTo(Point{b.midX() + std::cos(angle) * radius * 0.45, b.midY() + std::sin(angle) * radius * 0.45});
    context.lineTo(Point{b.midX() + std::cos(angle) * radius * 0.9, b.midY() + std::sin(angle) * radius * 0.9});
    context.strokePath();
  }
  context.restore();
}

std::string ActivityIndicator::printedText() const {
  return animating_ ? "activity indicator (spinning)" : "activity indicator";
}

}  // namespace platform
