/*
 * Holds a gesture's state and window location for the driver: perform stores both, calls the
 * targets added under event mask 1, and then returns a finished gesture to Possible. The link to
 * the view is a raw pointer that View sets and clears.
 */
#include "platform/ui/views/GestureRecognizer.h"

#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/View.h"

namespace platform {

std::shared_ptr<View> GestureRecognizer::view() const { return view_ ? view_->shared_from_this() : nullptr; }

Point GestureRecognizer::locationInView(const View* view) const {
  return view ? view->convertPointFrom(location_, nullptr) : location_;
}

void GestureRecognizer::perform(GestureRecognizerState state, Point locationInWindow) {
  checkMainThread("GestureRecognizer::perform");
  if (!enabled_) return;
  auto self = shared_from_this();  // an action may remove the recognizer
  state_ = state;
  location_ = locationInWindow;
  targets_.send(*this, 1);
  if (state == GestureRecognizerState::Ended || state == GestureRecognizerState::Cancelled ||
      state == GestureRecognizerState::Failed)
    state_ = GestureRecognizerState::Possible;
}

}  // namespace platform
