/*
 * Implements a screen base that builds a canvas view on load and places Cancel and Done buttons
 * according to how the screen is shown. Every change that can move the buttons ends in updateBar:
 * setting a button or the title, loading, or appearing. When the screen is presented modally,
 * updateBar builds and lays out a private navigation bar above the canvas; when it is pushed, it
 * hands Done to the enclosing navigation controller's item. A press first tells the weak delegate.
 * Then, only for presentations made through presentModallyFromViewController, it dismisses, logs
 * and calls the handler, which viewDidDisappear drops.
 */
#include "social/views/PZViewController.h"

#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"

namespace fv {

PZViewController::PZViewController(std::string nibName) : platform::ViewController(std::move(nibName)) {
  // Both system buttons exist from construction, so a subclass that never sets buttons still gets
  // them; their targets wait for viewDidLoad because weak_from_this is still empty inside the
  // constructor.
  cancelButton_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Cancel);
  doneButton_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  // With no parent yet, this depends only on the status bar being shown and the interface version;
  // with no top edge in the extended layout, contentBounds later moves the content below the
  // status bar.
  if (liesUnderStatusBar()) setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

PZViewController::~PZViewController() = default;

bool PZViewController::supportsExtendedLayout() {
  return !platform::Device::current().isInterfaceSystemVersionBefore("7.0");
}

bool PZViewController::liesUnderStatusBar() const {
  // A screen with any parent controller never counts as lying under the status bar, whatever the
  // bar's state.
  return !parentViewController() && !platform::Application::sharedApplication().isStatusBarHidden() &&
         supportsExtendedLayout();
}

void PZViewController::aimButtons() {
  // Until a shared_ptr owns the object the weak pointer locks to null; the static cast relies on
  // this object being a PZViewController.
  auto self = std::static_pointer_cast<PZViewController>(weak_from_this().lock());
  if (!self) return;  // not yet owned: aimed again when the view loads
  // Null buttons are skipped, so a button removed with a null setter is simply not aimed.
  if (cancelButton_) cancelButton_->setTarget(self, &PZViewController::cancelButtonPressed);
  if (doneButton_) doneButton_->setTarget(self, &PZViewController::doneButtonPressed);
}

void PZViewController::setCancelButton(std::shared_ptr<platform::BarButtonItem> button) {
  // Passing nullptr removes the button; with both gone a presented screen drops its own bar in
  // updateBar.
  cancelButton_ = std::move(button);
  aimButtons();
  updateBar();
}

void PZViewController::setDoneButton(std::shared_ptr<platform::BarButtonItem> button) {
  doneButton_ = std::move(button);
  aimButtons();
  updateBar();
}

void PZViewController::setTitle(std::string title) {
  // The title is shown in the private bar's item, so the bar is rebuilt after the base stores it.
  platform::ViewController::setTitle(std::move(title));
  updateBar();
}

platform::Rect PZViewController::contentBounds() {
  platform::Rect bounds = view()->bounds();
  // Example: status bar ending at 20 and view bounds {0,0,320,480} give {0,20,320,460}; with the
  // top edge extended the bounds stay whole.
  if (liesUnderStatusBar() && (edgesForExtendedLayout() & platform::kRectEdgeTop) == 0) {
    const double statusBarBottom = platform::Application::sharedApplication().statusBarFrame().maxY();
    bounds.origin.y += statusBarBottom;
    bounds.size.height -= statusBarBottom;
  }
  return bounds;
}

void PZViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  // Lets the flexible canvas and the width-flexible bar follow later size changes of the view.
  view()->setAutoresizesSubviews(true);
  // The canvas starts at the content bounds; updateBar reshapes it once it knows whether a bar
  // sits above.
  canvasView_ = std::make_shared<platform::View>(contentBounds());
  canvasView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  // Index 0 puts the canvas beneath every other subview, including the bar that updateBar adds on
  // top.
  view()->insertSubview(canvasView_, 0);
  // Reset on each load; only presentModallyFromViewController turns it on.
  autoDismiss_ = false;
  // First point at which the default buttons get their targets, since a shared_ptr owns the screen
  // by now.
  aimButtons();
  updateBar();
}

void PZViewController::updateBar() {
  // Nothing to place before the view exists; viewDidLoad calls this again.
  if (!isViewLoaded()) return;
  // Modal means presented with no parent, so a screen inside a presented navigation controller
  // takes the pushed branch instead.
  if (isPresentedModally()) {
    const platform::Rect bounds = contentBounds();
    if (!cancelButton_ && !doneButton_) {
      if (navigationBar_) navigationBar_->removeFromSuperview();
      navigationBar_.reset();
      if (canvasView_) canvasView_->setFrame(bounds);
      return;
    }
    // The bar is created once and reused; only its item is replaced on each call.
    if (!navigationBar_) {
      navigationBar_ = std::make_shared<platform::NavigationBar>();
      navigationBar_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
      view()->addSubview(navigationBar_);
    }
    // A fresh item each time, so a button or title removed since the last call does not linger.
    auto item = std::make_shared<platform::NavigationItem>();
    if (cancelButton_) item->setLeftBarButtonItem(cancelButton_);
    if (!title().empty()) item->setTitle(title());
    if (doneButton_) item->setRightBarButtonItem(doneButton_);
    const double barHeight = navigationBar_->sizeThatFits(platform::Size{bounds.width(), 0}).height;
    const double barBottom = bounds.minY() + barHeight;
    // The bar starts at the view's top, not the content top, so it also covers the status bar:
    // content starting at 20 with a 44-point bar gives a bar 64 high.
    navigationBar_->setFrame(platform::Rect{0, 0, bounds.width(), barBottom});
    // The canvas starts where the bar ends: a bar that reaches up under the
    // status bar would otherwise cover the canvas's top.
    if (canvasView_) {
      // With bounds {0,20,320,460} and a 44-point bar the canvas becomes {0,64,320,416}.
      canvasView_->setFrame(platform::Rect{bounds.minX(), barBottom, bounds.width(), bounds.height() - barHeight});
    }
    navigationBar_->setItems({item});
  } else if (navigationController()) {
    // Pushed, only Done is placed, as the controller item's right button; a null Done clears that
    // button and Cancel is not shown.
    navigationItem().setRightBarButtonItem(doneButton_);
  }
}

void PZViewController::presentModallyFromViewController(const std::shared_ptr<platform::ViewController>& parent,
                                                        bool animated, Handler handler) {
  // The handler and animation flag are stored before presenting, so a press right after finds
  // them.
  handler_ = std::move(handler);
  dismissAnimated_ = animated;
  parent->presentViewController(shared_from_this(), animated);
  // Set after presenting because viewDidLoad, which may run during the presentation, resets it to
  // false.
  autoDismiss_ = true;
}

void PZViewController::cancelButtonPressed() {
  // Keeps the screen alive to the end of the method even if the delegate or handler lets go of
  // every other reference.
  auto self = shared_from_this();  // the delegate or the handler may let the screen go
  if (auto d = delegate()) d->plazaViewControllerCancelWasPressed(*this);
  // A screen shown any other way, or no longer modal, only tells the delegate.
  if (!autoDismiss_ || !isPresentedModally()) return;
  dismissViewController(dismissAnimated_);
  logAppEvents(true);
  // Calls a copy, so clearing handler_ during the call does not destroy the function being run;
  // false means Cancel.
  if (auto handler = handler_) handler(*this, false);
}

void PZViewController::doneButtonPressed() {
  auto self = shared_from_this();
  if (auto d = delegate()) d->plazaViewControllerDoneWasPressed(*this);
  if (!autoDismiss_ || !isPresentedModally()) return;
  dismissViewController(dismissAnimated_);
  logAppEvents(false);
  // Same order as Cancel, with false for the app event and true for the handler.
  if (auto handler = handler_) handler(*this, true);
}

// Does nothing here; subclasses record the dismissal, with true meaning Cancel.
void PZViewController::logAppEvents(bool) {}

bool PZViewController::isPresentedModally() const { return presentingViewController() && !parentViewController(); }

void PZViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  // Re-placing on each appearance picks up a change in how the screen is shown, such as being
  // pushed after a presentation.
  updateBar();
}

void PZViewController::viewDidDisappear(bool animated) {
  platform::ViewController::viewDidDisappear(animated);
  // Each handler serves only its own presentation; a later press calls no handler unless a new one
  // is given.
  handler_ = nullptr;
}

platform::InterfaceOrientationMask PZViewController::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskAll;
}

}  // namespace fv
