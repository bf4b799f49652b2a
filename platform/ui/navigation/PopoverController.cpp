/*
 * Shows a view controller's view in a framed box floating over a window, pointing at a rect in a
 * view or at a bar button item, on tablets only. Presenting adds a Surroundings layer that covers
 * the window and holds the Box, puts the content view in the box, adds the popover to a static
 * list and sends the content its appear messages. That list decides isPopoverVisible and keeps
 * each shown popover alive. place finds the anchor again from the stored view or item, asks
 * placePopover for a box and an arrow, and fits the content inside the border. Dismissing undoes
 * these steps in reverse.
 */
#include "platform/ui/navigation/PopoverController.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// The dark frame around the content.
constexpr double kBorder = 6;
const Color kFrameColour = Color::rgb255(34, 42, 58);

// A function-local static built on first use; its shared pointers keep each shown popover alive
// until it is dismissed or all popovers are removed.
std::vector<std::shared_ptr<PopoverController>>& shown() {
  static std::vector<std::shared_ptr<PopoverController>> popovers;
  return popovers;
}

const char* arrowName(PopoverArrowDirection arrow) {
  switch (arrow) {
    case kPopoverArrowDirectionUp: return "up";
    case kPopoverArrowDirectionDown: return "down";
    case kPopoverArrowDirectionLeft: return "left";
    case kPopoverArrowDirectionRight: return "right";
    default: return "unknown";
  }
}

}  // namespace

// The box with its frame and arrow; the content's view sits inside.
class PopoverController::Box : public View {
 public:
  Box() { setOpaque(false); }
  void draw(GraphicsContext& context, const Rect&) override {
    PopoverPlacement local = placement;
    // The placement is in the surroundings' coordinates, and the negative origin moves it into the
    // box's own. For example, a box at 100,50 draws its frame starting from 0,0.
    drawPopoverFrame(context, local, Point{-frame().minX(), -frame().minY()}, kFrameColour);
  }
  std::string printedText() const override { return format("popover (arrow %@)", arrowName(placement.arrow)); }
  PopoverPlacement placement;
};

// The window-wide layer under the box: it takes the taps meant for what
// lies outside the box, except over the passthrough views.
class PopoverController::Surroundings : public View {
 public:
  explicit Surroundings(std::weak_ptr<PopoverController> owner, Rect frame) : View(frame), owner(std::move(owner)) {
    setOpaque(false);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  }
  std::shared_ptr<View> hitTest(Point point) override {
    // Only taps that land on the surroundings themselves are examined; taps on the box or its
    // content pass through unchanged.
    auto hit = View::hitTest(point);
    if (hit.get() != this) return hit;
    if (auto popover = owner.lock()) {
      for (const auto& weak : popover->passthroughViews()) {
        auto view = weak.lock();
        // Returning null over a visible passthrough view keeps the surroundings from taking that
        // tap.
        if (view && view->isVisibleOnScreen() && view->pointInside(view->convertPointFrom(point, this)))
          return nullptr;
      }
    }
    return hit;
  }
  void layoutSubviews() override {
    // The layer resizes with the window, so every layout, a turn included, places the box again.
    if (auto popover = owner.lock()) popover->place();
  }
  std::weak_ptr<PopoverController> owner;
  // What the popover points at, found again after a turn.
  std::weak_ptr<const View> anchorView;
  Rect anchorRect;
  std::weak_ptr<const BarButtonItem> anchorItem;
};

PopoverController::PopoverController(std::shared_ptr<ViewController> content) : content_(std::move(content)) {
  checkMainThread("PopoverController");
}

PopoverController::~PopoverController() = default;

void PopoverController::setContentViewController(std::shared_ptr<ViewController> content, bool animated) {
  checkMainThread("PopoverController::setContentViewController");
  // Setting the same content again does nothing, so no appearance messages are sent.
  if (content == content_) return;
  const bool visible = isPopoverVisible();
  // While the popover is shown, the old content gets disappear messages and leaves the box. The
  // new content joins the box and is placed before its appear message. While hidden, only the
  // pointer changes.
  if (visible && content_) {
    content_->beginAppearanceTransition(false, animated);
    if (content_->isViewLoaded()) content_->view()->removeFromSuperview();
    ViewController::finishTransitionsLater({content_});
  }
  content_ = std::move(content);
  if (visible && content_) {
    box_->addSubview(content_->view());
    place();
    content_->beginAppearanceTransition(true, animated);
    ViewController::finishTransitionsLater({content_});
  }
}

void PopoverController::setPopoverContentSize(Size size, bool) {
  // The size is the content's size; the box is 2 * kBorder larger each way.
  contentSize_ = size;
  if (isPopoverVisible()) place();
}

bool PopoverController::isPopoverVisible() const {
  const auto& all = shown();
  return std::any_of(all.begin(), all.end(), [this](const auto& p) { return p.get() == this; });
}

PopoverArrowDirection PopoverController::popoverArrowDirection() const {
  // Unknown whenever the popover is not shown.
  return isPopoverVisible() && box_ ? box_->placement.arrow : kPopoverArrowDirectionUnknown;
}

bool PopoverController::presentPopoverFromRect(const Rect& rect, const View& view, PopoverArrowDirection permitted,
                                               bool animated) {
  checkMainThread("PopoverController::presentPopoverFromRect");
  auto window = view.window();
  if (!window || !view.isVisibleOnScreen()) {
    // The refusal is recorded only on a tablet; on a phone, present records its own. Without a
    // window, present returns false.
    if (Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad)
      recordRefusal("presenting a popover from a view that is not on screen");
  }
  if (!present(window ? view.convertRectTo(rect, nullptr) : Rect{}, window, permitted, animated)) return false;
  // The anchors are set after present succeeds. The first place uses the converted rect, and later
  // calls derive it again from the view.
  surroundings_->anchorView = view.weak_from_this();
  surroundings_->anchorRect = rect;
  surroundings_->anchorItem.reset();
  return true;
}

bool PopoverController::presentPopoverFromBarButtonItem(const BarButtonItem& item, PopoverArrowDirection permitted,
                                                        bool animated) {
  checkMainThread("PopoverController::presentPopoverFromBarButtonItem");
  const auto frame = frameOfBarButtonItemOnScreen(item);
  std::shared_ptr<Window> window;
  // Only the key window is used, and only when a bar places the item.
  if (frame) window = Application::sharedApplication().keyWindow();
  if (!frame && Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad)
    recordRefusal("presenting a popover from a bar item that is not on screen");
  if (!present(frame.value_or(Rect{}), frame ? window : nullptr, permitted, animated)) return false;
  surroundings_->anchorView.reset();
  surroundings_->anchorItem = item.weak_from_this();
  return true;
}

bool PopoverController::present(const Rect& anchor, const std::shared_ptr<Window>& window,
                                PopoverArrowDirection permitted, bool animated) {
  // On a phone this always refuses, whatever the anchor.
  if (Device::current().userInterfaceIdiom() != InterfaceIdiom::Pad) {
    recordRefusal(format("presenting a popover of %@ on a phone: popovers are for tablets only",
                         content_ ? content_->screenName() : std::string("nothing")));
    return false;
  }
  if (!window || !content_) return false;
  auto self = shared_from_this();
  anchor_ = anchor;
  permitted_ = permitted;
  // Presenting again in the same window only moves the box. In a different window the popover is
  // dismissed without animation and built again.
  if (isPopoverVisible() && surroundings_->window() == window) {
    place();  // moves there
    return true;
  }
  if (isPopoverVisible()) dismissPopoverAnimated(false);
  // The layer covers the window's bounds, so its coordinates match the anchor's.
  surroundings_ = std::make_shared<Surroundings>(weak_from_this(), window->bounds());
  box_ = std::make_shared<Box>();
  surroundings_->addSubview(box_);
  window->addSubview(surroundings_);
  box_->addSubview(content_->view());
  // Adding the popover to the list makes it visible and keeps it alive until it is dismissed.
  shown().push_back(self);
  place();
  content_->beginAppearanceTransition(true, animated);
  ViewController::finishTransitionsLater({content_});
  return true;
}

void PopoverController::place() {
  if (!surroundings_ || !box_) return;
  // After a turn, what it points at is found again.
  if (auto view = surroundings_->anchorView.lock(); view && view->window())
    anchor_ = view->convertRectTo(surroundings_->anchorRect, nullptr);
  if (auto item = surroundings_->anchorItem.lock())
    if (auto frame = frameOfBarButtonItemOnScreen(*item)) anchor_ = *frame;
  const Size window = surroundings_->bounds().size;
  // For example, content of 320 by 480 gives a box of 332 by 492.
  const Size boxSize{contentSize_.width + 2 * kBorder, contentSize_.height + 2 * kBorder};
  const PopoverPlacement placed = placePopover(boxSize, anchor_, window, permitted_);
  box_->placement = placed;
  box_->setFrame(placed.box);
  if (content_ && content_->isViewLoaded()) {
    content_->view()->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // The content fills the box minus the border on every side.
    content_->view()->setFrame(box_->bounds().insetBy(kBorder, kBorder));
    content_->layoutForContainer();
  }
}

void PopoverController::dismissPopoverAnimated(bool animated) {
  checkMainThread("PopoverController::dismissPopoverAnimated");
  auto& all = shown();
  auto it = std::find_if(all.begin(), all.end(), [this](const auto& p) { return p.get() == this; });
  // A popover that is not shown is left alone and gets no messages.
  if (it == all.end()) return;
  // The local copy keeps the controller alive after erasing it from the list, which may have held
  // its last reference.
  auto self = *it;
  all.erase(it);
  if (content_) {
    content_->beginAppearanceTransition(false, animated);
    // The view is removed only if it is still in this popover's box.
    if (content_->isViewLoaded() && content_->view()->superview() == box_) content_->view()->removeFromSuperview();
    ViewController::finishTransitionsLater({content_});
  }
  if (surroundings_) surroundings_->removeFromSuperview();
  surroundings_.reset();
  box_.reset();
}

bool PopoverController::tapOutside() {
  checkMainThread("PopoverController::tapOutside");
  if (!isPopoverVisible()) return false;
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  // The delegate may refuse; the tap is still consumed, but the popover stays.
  if (delegate && !delegate->popoverControllerShouldDismissPopover(*this)) return true;
  dismissPopoverAnimated(true);
  // The did-dismiss message is sent only here, not by dismissPopoverAnimated.
  if (delegate) delegate->popoverControllerDidDismissPopover(*this);
  return true;
}

// Returns a copy, so callers may dismiss popovers while iterating.
std::vector<std::shared_ptr<PopoverController>> PopoverController::visiblePopovers() { return shown(); }

bool PopoverController::isPopoverSurroundings(const View& view) { return dynamic_cast<const Surroundings*>(&view); }

void PopoverController::removeAllPopovers() {
  // Iterates over a copy because the list is cleared afterwards. The views are removed without
  // sending the content any appearance messages.
  for (auto& popover : std::vector<std::shared_ptr<PopoverController>>(shown())) {
    if (popover->surroundings_) popover->surroundings_->removeFromSuperview();
    popover->surroundings_.reset();
    popover->box_.reset();
  }
  shown().clear();
}

}  // namespace platform
