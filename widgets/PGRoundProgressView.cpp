/*
 * Draws a determinate progress indicator from four stored values. Each setter stores or clamps its
 * value and then asks for a redraw, so draw always paints the current state. draw picks one of two
 * shapes by annular_: a background ring with a rounded-cap progress arc over it, or a filled,
 * outlined circle with a white wedge from the centre. Both shapes sweep from the top angle by
 * progress_ × 2π.
 */
#include "widgets/PGRoundProgressView.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace fv {

using platform::Color;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;

PGRoundProgressView::PGRoundProgressView(Rect frame) : View(frame) {
  setBackgroundColor(Color::clear());
  setOpaque(false);
}

void PGRoundProgressView::setProgress(double progress) {
  // std::clamp would pass NaN through unchanged, so NaN is mapped to 0 first; 1.7 becomes 1 and
  // -0.2 becomes 0.
  progress_ = std::isnan(progress) ? 0 : std::clamp(progress, 0.0, 1.0);
  setNeedsDisplay();
}

void PGRoundProgressView::setAnnular(bool annular) {
  annular_ = annular;
  setNeedsDisplay();
}

void PGRoundProgressView::setProgressTintColor(const Color& color) {
  progressTint_ = color;
  setNeedsDisplay();
}

void PGRoundProgressView::setBackgroundTintColor(const Color& color) {
  backgroundTint_ = color;
  setNeedsDisplay();
}

void PGRoundProgressView::draw(GraphicsContext& context, const Rect&) {
  const Rect all = bounds();
  const Point center{all.midX(), all.midY()};
  const double start = -M_PI / 2;
  // At progress 0.25 the end angle is -π/2 + π/2 = 0, a quarter turn past the start.
  const double end = start + 2 * M_PI * progress_;
  context.save();
  if (annular_) {
    constexpr double kLineWidth = 5;
    // Inset by half the 5-point line so the stroke stays inside the bounds; a 37-point view gives
    // a radius of 16. Only the width is used.
    const double radius = (all.width() - kLineWidth) / 2;
    context.setLineWidth(kLineWidth);
    context.setLineCap(platform::LineCap::Round);
    context.beginPath();
    context.addArc(center, radius, start, 3 * M_PI / 2, true);
    context.setStrokeColor(backgroundTint_);
    context.strokePath();
    if (progress_ > 0) {
      context.beginPath();
      context.addArc(center, radius, start, end, true);
      context.setStrokeColor(progressTint_);
      context.strokePath();
    }
  } else {
    // Inset 2 points on every side so the 2-point outline stroked along the circle's edge stays
    // within the bounds.
    const Rect circle{all.minX() + 2, all.minY() + 2, all.width() - 4, all.height() - 4};
    context.setLineWidth(2);
    context.setFillColor(backgroundTint_);
    context.setStrokeColor(progressTint_);
    context.fillEllipse(circle);
    context.beginPath();
    context.addEllipse(circle);
    context.strokePath();
    if (progress_ > 0) {
      context.setFillColor(Color::white());
      context.beginPath();
      context.moveTo(center);
      context.addArc(center, (all.width() - 4) / 2, start, end, true);
      context.closePath();
      context.fillPath();
    }
  }
  context.restore();
}

std::string PGRoundProgressView::printedText() const {
  // lround rounds halves away from zero, so progress 0.375 prints as "pie 38%".
  return platform::format("%@ %d%%", annular_ ? "ring" : "pie", static_cast<int>(std::lround(progress_ * 100)));
}

}  // namespace fv
