#pragma once
// Gesture recognizers turn touches on a view into actions: a tap (with a
// number of taps) or a long press (held for a minimum duration). There is
// no touch screen here; the driver performs the gesture on the view's
// recognizer, which sets its state and location and calls its targets
// (held weakly). Main thread only.

#include <memory>

#include "platform/core/Clock.h"
#include "platform/core/Geometry.h"
#include "platform/ui/views/TargetAction.h"

namespace platform {

class View;

// The platform's numbers.
enum class GestureRecognizerState {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,  // also "recognized" for discrete gestures
  Cancelled = 4,
  Failed = 5,
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  GestureRecognizer() = default;
  virtual ~GestureRecognizer() = default;
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  template <class T, class Action>
  void addTarget(const std::shared_ptr<T>& target, Action action) {
    targets_.add(target, action, 1);
  }
  void removeTarget(const void* target) { targets_.remove(target, 1); }

  // The view it is attached to, or null.
  std::shared_ptr<View> view() const;
  GestureRecognizerState state() const { return state_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // Where the touch is, in `view`'s coordinates (the window's when null).
  Point locationInView(const View* view) const;

  // The driver's side: the gesture reaches `state` at `locationInWindow`
  // and the targets are told. Nothing while disabled.
  void perform(GestureRecognizerState state, Point locationInWindow);

 private:
  friend class View;
  View* view_ = nullptr;  // cleared by the view
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  bool enabled_ = true;
  Point location_;  // in the window
  TargetActions<GestureRecognizer> targets_;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  int numberOfTapsRequired() const { return taps_; }
  void setNumberOfTapsRequired(int taps) { taps_ = taps < 1 ? 1 : taps; }

 private:
  int taps_ = 1;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  Duration minimumPressDuration() const { return minimum_; }
  void setMinimumPressDuration(Duration d) { minimum_ = d; }

 private:
  Duration minimum_{0.5};
};

}  // namespace platform
