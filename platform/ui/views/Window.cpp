#include "platform/ui/views/Window.h"

#include "platform/device/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/navigation/ViewController.h"

namespace platform {

Window::Window(std::optional<Rect> frame) : View(frame.value_or(Screen::main().bounds())) {
  View::setHidden(true);  // shown by makeKeyAndVisible
  setBackgroundColor(Color::black());
}

Window::~Window() {
  if (shown_) Application::sharedApplication().windowHidden(this);
}

bool Window::isVisible() const { return shown_ && !isHidden(); }

void Window::setHidden(bool hidden) {
  checkMainThread("Window::setHidden");
  View::setHidden(hidden);
  auto& app = Application::sharedApplication();
  if (!hidden && !shown_) {
    shown_ = true;
    app.windowShown(std::static_pointer_cast<Window>(shared_from_this()));
    if (root_) {
      showRoot();
      root_->beginAppearanceTransition(true, false);
      ViewController::finishTransitionsLater({root_});
    }
  } else if (hidden && shown_) {
    shown_ = false;
    app.windowHidden(this);
    if (root_) {
      root_->beginAppearanceTransition(false, false);
      ViewController::finishTransitionsLater({root_});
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

Rect Window::contentFrame() const {
  const Rect b = bounds();
  const bool below = Device::current().isInterfaceSystemVersionBefore("7.0") &&
                     !Application::sharedApplication().isStatusBarHidden() && windowLevel() < kWindowLevelStatusBar;
  if (!below) return b;
  return {b.origin.x, b.origin.y + kStatusBarHeight, b.size.width, b.size.height - kStatusBarHeight};
}

void Window::showRoot() {
  auto view = root_->view();
  if (view->superview().get() == this) return;
  view->setFrame(contentFrame());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  insertSubview(view, 0);
  root_->layoutForContainer();
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  checkMainThread("Window::setRootViewController");
  if (controller == root_) return;
  auto old = std::exchange(root_, std::move(controller));
  const bool visible = isVisible();
  if (old) {
    if (visible) old->beginAppearanceTransition(false, false);
    if (old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
  }
  if (root_) {
    showRoot();
    if (visible) root_->beginAppearanceTransition(true, false);
  }
  if (visible) ViewController::finishTransitionsLater({old, root_});
}

bool Window::makeFirstResponder(std::shared_ptr<View> view) {
  auto current = responder_.lock();
  if (current == view) return true;
  if (current && !current->resignFirstResponder()) return false;
  responder_ = view;
  return true;
}

void Window::clearFirstResponder() { responder_.reset(); }

void Window::applyInterfaceOrientation(InterfaceOrientation orientation) {
  checkMainThread("Window::applyInterfaceOrientation");
  const Rect screen = Screen::main().bounds();
  const Size size = isLandscape(orientation) ? Size{screen.size.height, screen.size.width} : screen.size;
  setFrame(Rect{Point{}, size});
}

}  // namespace platform
