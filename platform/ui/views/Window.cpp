/*
 * Manages a top-level view that starts hidden, registers with the application when shown or
 * hidden, and hosts one root controller whose view it inserts at the back, filling the content
 * area. Showing, hiding and swapping the root begin the appearance changes at once, and
 * finishAppearanceLater finishes them on the next main-loop turn. It also keeps a weak first
 * responder and resizes to the screen for an orientation. Calls that change the shown state, the
 * key window, the root or the orientation check that they run on the main thread.
 */
#include "platform/ui/views/Window.h"

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Application.h"

namespace platform {

namespace {

// Finishes the appearance changes begun on these roots on the next turn of
// the main loop, in the order given.
void finishAppearanceLater(std::initializer_list<std::shared_ptr<WindowRoot>> roots) {
  // Finishers are taken now, while the roots are known, and run together later; null roots, such
  // as a missing old root, are skipped.
  std::vector<std::function<void()>> finishers;
  for (const auto& root : roots)
    if (root) finishers.push_back(root->appearanceFinisher());
  RunLoop::main()->post([finishers = std::move(finishers)] {
    for (const auto& finish : finishers) finish();
  });
}

}  // namespace

Window::Window(std::optional<Rect> frame) : View(frame.value_or(Screen::main().bounds())) {
  // Calls View::setHidden rather than the override, so construction neither registers with the
  // application nor notifies a root.
  View::setHidden(true);  // shown by makeKeyAndVisible
  setBackgroundColor(Color::black());
}

Window::~Window() {
  // Unregisters only a window that is currently shown, matching windowShown in setHidden.
  if (shown_) Application::sharedApplication().windowHidden(this);
}

bool Window::isVisible() const { return shown_ && !isHidden(); }

void Window::setHidden(bool hidden) {
  checkMainThread("Window::setHidden");
  View::setHidden(hidden);
  auto& app = Application::sharedApplication();
  // Only a change of shown_ acts; showing a shown window or hiding a hidden one just sets the View
  // flag.
  if (!hidden && !shown_) {
    shown_ = true;
    app.windowShown(std::static_pointer_cast<Window>(shared_from_this()));
    // showRoot comes first, so the root's view is already in the window when it begins appearing.
    if (root_) {
      showRoot();
      root_->beginAppearing();
      finishAppearanceLater({root_});
    }
  } else if (hidden && shown_) {
    shown_ = false;
    app.windowHidden(this);
    if (root_) {
      root_->beginDisappearing();
      finishAppearanceLater({root_});
    }
  }
}

void Window::makeKeyWindow() {
  checkMainThread("Window::makeKeyWindow");
  Application::sharedApplication().makeKey(std::static_pointer_cast<Window>(shared_from_this()));
}

void Window::makeKeyAndVisible() {
  setHidden(false);
  makeKeyWindow();
}

bool Window::isKeyWindow() const { return Application::sharedApplication().keyWindow().get() == this; }

// Before system version 7.0, with the status bar visible and the window below its level, the
// content starts kStatusBarHeight lower and is that much shorter; otherwise it is the bounds.
Rect Window::contentFrame() const {
  const Rect b = bounds();
  const bool below = Device::current().isInterfaceSystemVersionBefore("7.0") &&
                     !Application::sharedApplication().isStatusBarHidden() && windowLevel() < kWindowLevelStatusBar;
  if (!below) return b;
  return {b.origin.x, b.origin.y + kStatusBarHeight, b.size.width, b.size.height - kStatusBarHeight};
}

void Window::showRoot() {
  auto view = root_->viewForWindow();
  // A view that is already in this window is left as it is, so showing again keeps its frame.
  if (view->superview().get() == this) return;
  view->setFrame(contentFrame());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  // Index 0 places the root's view behind every other subview.
  insertSubview(view, 0);
  root_->layoutInWindow();
}

void Window::setRootViewController(std::shared_ptr<WindowRoot> controller) {
  checkMainThread("Window::setRootViewController");
  if (controller == root_) return;
  auto old = std::exchange(root_, std::move(controller));
  // Read once, so the old root disappears and the new one appears only when the window is visible.
  const bool visible = isVisible();
  if (old) {
    if (visible) old->beginDisappearing();
    // Removed only if its view is loaded and still in this window, so the check itself does not
    // load the view.
    if (old->isViewForWindowLoaded() && old->viewForWindow()->superview().get() == this)
      old->viewForWindow()->removeFromSuperview();
  }
  if (root_) {
    showRoot();
    if (visible) root_->beginAppearing();
  }
  // The old root finishes disappearing before the new one finishes appearing.
  if (visible) finishAppearanceLater({old, root_});
}

bool Window::makeFirstResponder(std::shared_ptr<View> view) {
  auto current = responder_.lock();
  if (current == view) return true;
  // The current responder may refuse to resign; it then stays first responder and the call returns
  // false.
  if (current && !current->resignFirstResponder()) return false;
  // Held weakly, so a view that has been released is no longer first responder.
  responder_ = view;
  return true;
}

void Window::clearFirstResponder() { responder_.reset(); }

void Window::applyInterfaceOrientation(InterfaceOrientation orientation) {
  checkMainThread("Window::applyInterfaceOrientation");
  const Rect screen = Screen::main().bounds();
  // Landscape swaps the screen's width and height, and the origin is set to zero.
  const Size size = isLandscape(orientation) ? Size{screen.size.height, screen.size.width} : screen.size;
  setFrame(Rect{Point{}, size});
}

}  // namespace platform
