#pragma once
// WindowRoot is what a window asks of the screen at its root: its view, a
// layout for the window it fills, and the appearance messages as the window
// is shown, hidden or given another root. Screens (ViewController, in
// navigation/) sit above the views and implement it, so that a window can
// drive its root without the views depending on the screens.
//
// Easy to get wrong: an appearance change is begun now and finished on the
// next turn of the main loop, through the function appearanceFinisher()
// returns; that function does nothing once the screen is gone or has begun
// another change. Main thread only.

#include <functional>
#include <memory>

namespace platform {

class View;

class WindowRoot {
 public:
  virtual ~WindowRoot() = default;

  // The root's view, made on first use.
  virtual std::shared_ptr<View> viewForWindow() = 0;
  virtual bool isViewForWindowLoaded() const = 0;
  // Lays the view out for the window it now fills.
  virtual void layoutInWindow() = 0;
  // Start appearing or disappearing (the "will" messages), not animated.
  virtual void beginAppearing() = 0;
  virtual void beginDisappearing() = 0;
  // Finishes the change begun last (the "did" messages) when called, unless
  // the root is gone or has begun another since.
  virtual std::function<void()> appearanceFinisher() = 0;
};

}  // namespace platform
