/*
 * Draws a two-colour bar: draw fills the whole bounds with the track colour, then the left
 * fraction given by progress with the progress colour or the inherited tint. setProgress keeps
 * progress_ in 0...1.
 */
#include "platform/ui/views/ProgressView.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

ProgressView::ProgressView(ProgressViewStyle style, Rect frame)
    : View(frame.isEmpty() ? Rect{frame.origin, Size{150, 2}} : frame), style_(style) {
  setOpaque(false);
}

void ProgressView::setProgress(double progress, bool) {
  checkMainThread("ProgressView::setProgress");
  // Infinities count as 0 as well as NaN.
  progress_ = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
}

Size ProgressView::sizeThatFits(Size) const { return {bounds().size.width, 2}; }

void ProgressView::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  context.setFillColor(trackTint_.value_or(Color::grey(0.72)));
  context.fillRect(b);
  context.setFillColor(progressTint_.value_or(tintColor()));
  context.fillRect(Rect{b.minX(), b.minY(), b.width() * progress_, b.height()});
}

std::string ProgressView::printedText() const {
  // The tiny addend keeps float error from losing a percent: 0.29 × 100 is just under 29 and would
  // floor to 28.
  return format("progress %d%%", static_cast<int>(std::floor(progress_ * 100 + 1e-9)));
}

}  // namespace platform
