/*
 * Stores the three state flags, folds them into a ControlState bit set, and sends events through
 * the target list. tap stands in for a finger: it raises the highlight, sends TouchDown, lowers
 * it, then sends TouchUpInside.
 */
#include "platform/ui/controls/Control.h"

#include "platform/ui/base/MainThread.h"

namespace platform {

Control::Control(Rect frame) : View(frame) {}

void Control::setEnabled(bool enabled) {
  checkMainThread("Control::setEnabled");
  enabled_ = enabled;
  setNeedsLayout();
}

void Control::setSelected(bool selected) {
  checkMainThread("Control::setSelected");
  selected_ = selected;
  setNeedsLayout();
}

void Control::setHighlighted(bool highlighted) {
  checkMainThread("Control::setHighlighted");
  highlighted_ = highlighted;
  setNeedsLayout();
}

// Example: highlighted and disabled give 1|2 = 3.
ControlState Control::state() const {
  ControlState s = kControlStateNormal;
  if (highlighted_) s |= kControlStateHighlighted;
  if (!enabled_) s |= kControlStateDisabled;
  if (selected_) s |= kControlStateSelected;
  return s;
}

void Control::sendActionsForControlEvents(ControlEvents events) {
  checkMainThread("Control::sendActionsForControlEvents");
  auto self = shared_from_this();  // an action may release the control
  targets_.send(*this, events);
}

// Both this and sendActionsForControlEvents call shared_from_this, so the control must be owned by
// a shared_ptr when it is tapped or sends events.
void Control::tap() {
  checkMainThread("Control::tap");
  // A disabled control does nothing at all, not even highlight.
  if (!enabled_) return;
  // Keeps the control alive across both sends, since the first action may drop its last other
  // owner.
  auto self = shared_from_this();
  setHighlighted(true);
  sendActionsForControlEvents(kControlEventTouchDown);
  // The highlight is cleared before TouchUpInside, so actions for that event see the control
  // unhighlighted.
  setHighlighted(false);
  sendActionsForControlEvents(kControlEventTouchUpInside);
}

}  // namespace platform
