/*
 * Implements an on/off control fixed at 51 x 31 points: tap flips the state between a touch-down
 * and the value-changed and touch-up actions, draw paints a rounded track and a shadowed knob, and
 * printedText gives a one-line text form.
 */
#include "platform/ui/controls/Switch.h"

#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

Switch::Switch(Rect frame) : Control(Rect{frame.origin, Size{51, 31}}) { setOpaque(false); }

void Switch::setOn(bool on, bool) {
  checkMainThread("Switch::setOn");
  // Setting the state directly sends no control events, unlike tap.
  on_ = on;
}

void Switch::tap() {
  checkMainThread("Switch::tap");
  if (!isEnabled()) return;
  // Keeps the switch alive through actions that might drop its other references.
  auto self = shared_from_this();
  sendActionsForControlEvents(kControlEventTouchDown);
  on_ = !on_;
  sendActionsForControlEvents(kControlEventValueChanged);
  sendActionsForControlEvents(kControlEventTouchUpInside);
}

Size Switch::sizeThatFits(Size) const { return {51, 31}; }

void Switch::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  // A 50 x 30 track, centred vertically and set half a point in from the left edge.
  const Rect track{b.minX() + 0.5, b.midY() - 15, 50, 30};
  context.beginPath();
  context.addRoundedRect(track, 15);
  if (on_) {
    context.setFillColor(onTint_.value_or(Color::rgb255(76, 217, 100)));
    context.fillPath();
  } else {
    context.setFillColor(Color::white());
    context.fillPath();
    context.beginPath();
    context.addRoundedRect(track, 15);
    context.setStrokeColor(Color::grey(0.85));
    context.setLineWidth(1.5);
    context.strokePath();
  }
  // With 51-point bounds the track spans x 0.5 to 50.5, so the 28-point knob sits at x 21.5 when
  // on and 1.5 when off.
  const Rect knob{on_ ? track.maxX() - 29 : track.minX() + 1, track.minY() + 1, 28, 28};
  context.save();
  context.setShadow(Size{0, 1}, 2, Color::black().withAlpha(0.3));
  // A disabled switch draws a grey knob instead of a white one.
  context.setFillColor(isEnabled() ? Color::white() : Color::grey(0.9));
  context.fillEllipse(knob);
  context.restore();
}

std::string Switch::printedText() const {
  return std::string("switch ") + (on_ ? "on" : "off") + (isEnabled() ? "" : " (disabled)");
}

}  // namespace platform
