/*
 * Keeps a stack of screens and a navigation bar in step: every push, pop or replace edits stack_,
 * copies it into children_, then calls transition. transition rebuilds the bar's items from the
 * screens' navigation items, sends appearance messages while the controller is on screen, and
 * leaves only the new top screen's view in the container, below the bar. The container calls
 * layoutForContainer on each layout, which places the bar below any status bar offset and gives
 * the top screen either the area under the bar or the whole bounds. A screen that leaves the stack
 * keeps its parent link until its appearance transitions finish, and keeps it if it was put back
 * on the stack in the meantime.
 */
#include "platform/ui/navigation/NavigationController.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// The controller's view: lays its bar and top screen out whenever its size
// changes.
class NavigationContainerView : public View {
 public:
  NavigationContainerView(Rect frame, std::weak_ptr<NavigationController> owner)
      : View(frame), owner_(std::move(owner)) {}
  void layoutSubviews() override {
    // The owner is held weakly so the container does not keep its controller alive; once the
    // controller is gone, layout does nothing.
    if (auto owner = owner_.lock()) owner->layoutForContainer();
  }

 private:
  std::weak_ptr<NavigationController> owner_;
};

// True unless the device's interface system version is before the one named. When true, the bar is
// moved below a visible status bar and screens may extend under the bar.
bool extendedLayout() { return !Device::current().isInterfaceSystemVersionBefore("7.0"); }

}  // namespace

// The bar exists from construction, so navigationBar() and pushes work before the view loads.
NavigationController::NavigationController() : bar_(std::make_shared<NavigationBar>()) {}

std::shared_ptr<NavigationController> NavigationController::withRoot(std::shared_ptr<ViewController> root) {
  auto nav = std::make_shared<NavigationController>();
  // A null root leaves the stack empty without recording a refusal.
  if (root) nav->pushViewController(std::move(root), false);
  return nav;
}

NavigationBar& NavigationController::navigationBar() { return *bar_; }
std::shared_ptr<NavigationBar> NavigationController::sharedNavigationBar() { return bar_; }

void NavigationController::loadView() {
  // shared_from_this needs the controller to be owned by a shared_ptr, as withRoot and make_shared
  // provide.
  auto view = std::make_shared<NavigationContainerView>(
      Screen::main().bounds(), std::static_pointer_cast<NavigationController>(shared_from_this()));
  view->setBackgroundColor(Color::white());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view->setClipsToBounds(true);
  // The bar goes in first so that placeTop can insert each top view below it.
  view->addSubview(bar_);
  // The weak capture avoids a cycle between this controller and the bar that stores the handler.
  // It makes the back button pop a screen, not only an item.
  bar_->popHandler_ = [weak = std::weak_ptr<NavigationController>(
                           std::static_pointer_cast<NavigationController>(shared_from_this()))] {
    if (auto nav = weak.lock()) nav->popViewController(true);
  };
  setView(view);
  // Screens pushed before the view loaded get their view placed now.
  placeTop();
}

bool NavigationController::contains(const ViewController& controller) const {
  // Compares by address, so only the same object counts.
  return std::any_of(stack_.begin(), stack_.end(), [&](const auto& c) { return c.get() == &controller; });
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  if (auto presented = presentedViewController()) return presented;
  return topViewController();
}

// Rebuilds the bar's items bottom to top, so the bar's top item is the top screen's item and the
// item below it titles the back button.
void NavigationController::syncBar() {
  std::vector<std::shared_ptr<NavigationItem>> items;
  for (const auto& c : stack_) items.push_back(c->sharedNavigationItem());
  bar_->setItems(std::move(items));
}

void NavigationController::placeTop() {
  // Before the view loads there is nothing to place; loadView calls this again.
  if (!isViewLoaded()) return;
  auto container = view();
  // Only the top screen's view is in the container, under the bar.
  for (const auto& c : stack_)
    if (c != topViewController() && c->isViewLoaded() && c->view()->superview() == container)
      c->view()->removeFromSuperview();
  // The view is inserted only if it is not already there, so repeated calls leave it alone.
  // Inserting below the bar keeps the bar drawn on top.
  if (auto top = topViewController(); top && top->view()->superview() != container) {
    top->view()->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    container->insertSubviewBelow(top->view(), *bar_);
  }
  layoutForContainer();
}

double NavigationController::barBottom() const {
  // A hidden bar adds no height. For example, a bar at y 20 with height 44 gives 20 when hidden
  // and 64 when shown.
  if (barHidden_) return bar_->frame().minY();
  return bar_->frame().maxY();
}

void NavigationController::layoutForContainer() {
  if (!isViewLoaded()) return;
  auto container = view();
  const Rect b = container->bounds();
  double statusOffset = 0;
  // The offset applies only when the container is in a window and its origin, in window
  // coordinates, lies within the status bar's height. A container placed lower on screen gets no
  // offset.
  if (extendedLayout() && !Application::sharedApplication().isStatusBarHidden() && container->window() &&
      container->convertPointTo(b.origin, nullptr).y < kStatusBarHeight)
    statusOffset = kStatusBarHeight;
  const double barHeight = bar_->sizeThatFits(b.size).height;
  bar_->setFrame(Rect{0, statusOffset, b.size.width, barHeight});
  bar_->setHidden(barHidden_);
  auto top = topViewController();
  if (!top) return;
  // With a status offset of 20 and a bar of 44, content starts at 64 and is the bounds' height
  // minus 64 tall. With the bar hidden it starts at 20.
  const double contentTop = barHidden_ ? statusOffset : statusOffset + barHeight;
  // The screen gets the full bounds only if it extends under the top edge and the bar is
  // translucent, or the screen accepts opaque bars.
  const bool underBars = extendedLayout() && (top->edgesForExtendedLayout() & kRectEdgeTop) &&
                         (bar_->isTranslucent() || top->extendedLayoutIncludesOpaqueBars());
  top->view()->setFrame(underBars ? b : Rect{0, contentTop, b.size.width, b.size.height - contentTop});
  // Lets the top screen lay out its own contents for the new frame.
  top->layoutForContainer();
}

void NavigationController::setNavigationBarHidden(bool hidden, bool) {
  // The change takes effect at once through the relayout.
  barHidden_ = hidden;
  layoutForContainer();
}

void NavigationController::transition(const std::shared_ptr<ViewController>& outgoing,
                                      const std::shared_ptr<ViewController>& incoming, bool animated,
                                      std::vector<std::shared_ptr<ViewController>> released) {
  // The bar is updated before any appearance message, so a screen that hears it is coming sees its
  // own item on top.
  syncBar();
  const bool onScreen =
      appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
  if (onScreen && incoming) incoming->view();  // loaded before the old screen hears it goes
  // When outgoing and incoming are the same screen, for example when setViewControllers keeps the
  // top, neither gets a message.
  if (onScreen && outgoing && outgoing != incoming) outgoing->beginAppearanceTransition(false, animated);
  placeTop();
  // Screens that left the stack leave the container too.
  for (const auto& gone : released)
    if (isViewLoaded() && gone->isViewLoaded() && gone->view()->superview() == view()) gone->view()->removeFromSuperview();
  // The appear message comes only after the incoming view is in the container.
  if (onScreen && incoming && outgoing != incoming) incoming->beginAppearanceTransition(true, animated);
  auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
  // Clears a released screen's parent only if it still points at this controller and, while the
  // controller is alive, the screen is not back on the stack. A screen pushed again during the
  // animation therefore keeps its link.
  const auto releaseGone = [weak = std::weak_ptr<NavigationController>(self), released] {
    auto nav = weak.lock();
    for (const auto& r : released)
      if (r->parentViewController().get() == nav.get() && (!nav || !nav->contains(*r))) r->parent_.reset();
  };
  // Off screen, or with no change of top, the links are dropped at once; otherwise they are
  // dropped once the transitions finish.
  if (onScreen && outgoing != incoming) {
    finishTransitionsLater({outgoing, incoming}, releaseGone);
  } else {
    releaseGone();
  }
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
  checkMainThread("NavigationController::pushViewController");
  if (!controller) return;
  // The pushed screen is refused if it is already here, has a parent or a presenting controller,
  // is this controller, is not fully disappeared, or has a view in a window. A refused push leaves
  // the stack unchanged.
  if (contains(*controller) || controller->parentViewController() || controller->presentingViewController() ||
      controller.get() == this || controller->appearanceState() != AppearanceState::Disappeared ||
      (controller->isViewLoaded() && controller->view()->window())) {
    recordRefusal(format("pushing %@ onto %@: it is already on a navigation stack or shown",
                         controller->screenName(), screenName()));
    return;
  }
  auto outgoing = topViewController();
  stack_.push_back(controller);
  controller->parent_ = weak_from_this();
  // children_ is kept equal to stack_ after every change.
  children_ = stack_;
  transition(outgoing, controller, animated, {});
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
  checkMainThread("NavigationController::popViewController");
  // A stack of one screen or none pops nothing.
  if (stack_.size() <= 1) return nullptr;
  auto popped = stack_.back();
  stack_.pop_back();
  children_ = stack_;
  // The popped screen is the outgoing screen and also the only released one.
  transition(popped, topViewController(), animated, {popped});
  return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(const ViewController& controller,
                                                                                         bool animated) {
  checkMainThread("NavigationController::popToViewController");
  auto it = std::find_if(stack_.begin(), stack_.end(), [&](const auto& c) { return c.get() == &controller; });
  // A screen that is not found, or is already on top, pops nothing.
  if (it == stack_.end() || it + 1 == stack_.end()) return {};
  std::vector<std::shared_ptr<ViewController>> popped(it + 1, stack_.end());
  // The list is reversed so the top comes first: with stack A B C D, popping to B returns D then
  // C.
  std::reverse(popped.begin(), popped.end());
  // Only the old top gets disappear messages; the screens between it and the target get none.
  auto outgoing = stack_.back();
  stack_.erase(it + 1, stack_.end());
  children_ = stack_;
  transition(outgoing, topViewController(), animated, popped);
  return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewController(bool animated) {
  if (stack_.empty()) return {};
  // With a single screen the root is on top, so this returns an empty list.
  return popToViewController(*stack_.front(), animated);
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                              bool animated) {
  checkMainThread("NavigationController::setViewControllers");
  std::vector<std::shared_ptr<ViewController>> accepted;
  for (auto& c : controllers) {
    const bool ours = contains(*c);
    const bool taken = std::find(accepted.begin(), accepted.end(), c) != accepted.end();
    // A screen is skipped when it is null or listed twice. It is also skipped when it is new to
    // this stack and has a parent, a presenting controller or is not fully disappeared. Screens
    // already on this stack are accepted regardless.
    if (!c || taken || (!ours && (c->parentViewController() || c->presentingViewController() ||
                                  c->appearanceState() != AppearanceState::Disappeared))) {
      if (c) recordRefusal(format("setting %@ on %@: it is already on a navigation stack or shown", c->screenName(),
                                  screenName()));
      continue;
    }
    accepted.push_back(c);
  }
  auto outgoing = topViewController();
  std::vector<std::shared_ptr<ViewController>> released;
  // Old screens that were not kept are released. For example, old A B C replaced by A D releases B
  // and C, C gets disappear messages and D gets appear messages.
  for (const auto& c : stack_)
    if (std::find(accepted.begin(), accepted.end(), c) == accepted.end()) released.push_back(c);
  stack_ = std::move(accepted);
  // The parent is set again on every kept screen, including screens that were already here.
  for (const auto& c : stack_) c->parent_ = weak_from_this();
  children_ = stack_;
  transition(outgoing, topViewController(), animated, std::move(released));
}

std::vector<std::shared_ptr<ViewController>> NavigationController::appearanceChildren() const {
  // Only the top screen is reported, and an empty stack reports none.
  if (auto top = topViewController()) return {top};
  return {};
}

InterfaceOrientationMask NavigationController::supportedInterfaceOrientations() const {
  auto top = topViewController();
  // With no screens, this falls back to the base class default.
  return top ? top->supportedInterfaceOrientations() : ViewController::supportedInterfaceOrientations();
}

bool NavigationController::shouldAutorotate() const {
  auto top = topViewController();
  return top ? top->shouldAutorotate() : true;
}

void NavigationController::setTitle(std::string title) { ViewController::setTitle(std::move(title)); }

}  // namespace platform
