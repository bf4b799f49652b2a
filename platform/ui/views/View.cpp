/*
 * Implements a view tree in which each view owns its subviews, while parent and recognizer links
 * are raw pointers cleared on detach and in the destructor. A frame is derived from centre, bounds
 * size and transform. Size changes autoresize children by their masks and mark layout, which
 * layoutIfNeeded runs top-down. Hit testing and point conversion chain each view's
 * transformToSuperview up to the root, taken as window coordinates. Insertion, removal and window
 * moves call the hooks in a fixed order, and animate applies changes at once and only delays the
 * completion.
 */
#include "platform/ui/views/View.h"

#include <algorithm>
#include <cmath>

#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Shares a change of length among the flexible parts of one axis (margins
// and size) in proportion to their lengths, evenly when all are zero.
void distribute(double delta, bool flexLead, bool flexSize, bool flexTrail, double lead, double size, double trail,
                double& newLead, double& newSize) {
  // Both outputs start unchanged, so a rigid axis or a zero change keeps the frame; the trailing
  // margin only weighs the shares.
  newLead = lead;
  newSize = size;
  const int flexible = int(flexLead) + int(flexSize) + int(flexTrail);
  if (flexible == 0 || delta == 0) return;
  const double total = (flexLead ? lead : 0) + (flexSize ? size : 0) + (flexTrail ? trail : 0);
  const auto share = [&](bool flex, double part) {
    if (!flex) return 0.0;
    // E.g. a flexible left margin of 10 and width of 100 growing by 55: total 110, so the margin
    // gains 5 and the width 50. When all flexible parts are zero, the change is shared evenly.
    return total > 0 ? delta * part / total : delta / flexible;
  };
  newLead = lead + share(flexLead, lead);
  // A shrinking width stops at 0; the margin is not clamped.
  newSize = std::max(0.0, size + share(flexSize, size));
}

}  // namespace

Rect placeContent(Size content, const Rect& bounds, ContentMode mode) {
  const double w = content.width, h = content.height;
  const Rect b = bounds.standardized();
  switch (mode) {
    case ContentMode::ScaleToFill:
    case ContentMode::Redraw:
      return b;
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
      // Content with no area cannot be scaled and fills the bounds.
      if (w <= 0 || h <= 0) return b;
      const double sx = b.size.width / w, sy = b.size.height / h;
      // E.g. 100 × 50 in 200 × 200 gives sx 2 and sy 4. Fit uses 2, giving 200 × 100 at y 50; fill
      // uses 4, giving 400 × 200 at x −100; both are centred.
      const double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      return {b.midX() - w * s / 2, b.midY() - h * s / 2, w * s, h * s};
    }
    default:
      break;
  }
  // Every other mode starts centred at the content's own size; the edge modes then move one or
  // both axes to the bounds' edges.
  double x = b.midX() - w / 2, y = b.midY() - h / 2;
  if (mode == ContentMode::Left || mode == ContentMode::TopLeft || mode == ContentMode::BottomLeft) x = b.minX();
  if (mode == ContentMode::Right || mode == ContentMode::TopRight || mode == ContentMode::BottomRight)
    x = b.maxX() - w;
  if (mode == ContentMode::Top || mode == ContentMode::TopLeft || mode == ContentMode::TopRight) y = b.minY();
  if (mode == ContentMode::Bottom || mode == ContentMode::BottomLeft || mode == ContentMode::BottomRight)
    y = b.maxY() - h;
  return {x, y, w, h};
}

View::View(Rect frame) {
  checkMainThread("View");
  const Rect f = frame.standardized();
  // Only the size and centre are kept; the bounds origin starts at 0, so the frame's position
  // lives in center_.
  bounds_ = Rect{0, 0, f.size.width, f.size.height};
  center_ = f.center();
}

View::~View() {
  // Surviving children and recognizers must not point at this view once it is gone.
  for (auto& child : subviews_) child->superview_ = nullptr;
  for (auto& recognizer : recognizers_) recognizer->view_ = nullptr;
}

// --- Geometry

Rect View::frame() const {
  // The frame is the bounds' size centred on the centre, passed through the transform; the bounds
  // origin never moves the frame.
  const Rect local{-bounds_.size.width / 2, -bounds_.size.height / 2, bounds_.size.width, bounds_.size.height};
  if (transform_.isIdentity()) return local.offsetBy(center_.x, center_.y);
  return transform_.apply(local).offsetBy(center_.x, center_.y);
}

void View::setFrame(const Rect& frame) {
  checkMainThread("View::setFrame");
  const Rect f = frame.standardized();
  const Size oldSize = bounds_.size;
  center_ = f.center();
  bounds_.size = f.size;
  // The bounds origin is kept, and children are autoresized only when the size actually changes.
  if (oldSize != bounds_.size) boundsDidChange(oldSize);
}

void View::setBounds(const Rect& bounds) {
  checkMainThread("View::setBounds");
  const Size oldSize = bounds_.size;
  // An origin-only change, as in scrolling, neither autoresizes nor marks layout.
  bounds_ = bounds.standardized();
  if (oldSize != bounds_.size) boundsDidChange(oldSize);
}

void View::setCenter(Point center) {
  checkMainThread("View::setCenter");
  center_ = center;
}

void View::setTransform(const AffineTransform& transform) {
  checkMainThread("View::setTransform");
  transform_ = transform;
}

void View::boundsDidChange(Size oldSize) {
  // Children adjust against the old and new size before this view is marked for layout.
  if (autoresizesSubviews_)
    for (auto& child : subviews_) child->autoresize(oldSize, bounds_.size);
  setNeedsLayout();
}

void View::autoresize(Size oldSize, Size newSize) {
  const AutoresizingMask m = autoresizing_;
  if (m == kAutoresizingNone) return;
  const Rect f = frame();
  double x, w, y, h;
  // The trailing margin is measured from the old size, so each axis splits the change among the
  // flexible parts of where the child sat before.
  distribute(newSize.width - oldSize.width, m & kAutoresizingFlexibleLeftMargin, m & kAutoresizingFlexibleWidth,
             m & kAutoresizingFlexibleRightMargin, f.minX(), f.width(), oldSize.width - f.maxX(), x, w);
  distribute(newSize.height - oldSize.height, m & kAutoresizingFlexibleTopMargin, m & kAutoresizingFlexibleHeight,
             m & kAutoresizingFlexibleBottomMargin, f.minY(), f.height(), oldSize.height - f.maxY(), y, h);
  // Goes through setFrame, so a resized child autoresizes its own children in turn.
  setFrame(Rect{x, y, w, h});
}

// --- Appearance

void View::setAlpha(double alpha) {
  checkMainThread("View::setAlpha");
  // A non-finite alpha resets to fully opaque.
  alpha_ = std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 1.0;
}

void View::setHidden(bool hidden) {
  checkMainThread("View::setHidden");
  hidden_ = hidden;
}

void View::setBackgroundColor(const Color& color) {
  checkMainThread("View::setBackgroundColor");
  background_ = color;
}

void View::setClipsToBounds(bool clips) {
  checkMainThread("View::setClipsToBounds");
  clips_ = clips;
}

void View::setContentMode(ContentMode mode) {
  checkMainThread("View::setContentMode");
  contentMode_ = mode;
}

Color View::tintColor() const {
  if (tint_) return *tint_;
  // An unset tint is inherited from the nearest ancestor that has one.
  if (superview_) return superview_->tintColor();
  return Color::rgb(0, 122 / 255.0, 1);  // the platform's blue
}

void View::setTintColor(std::optional<Color> color) {
  checkMainThread("View::setTintColor");
  tint_ = std::move(color);
}

// --- The tree

std::shared_ptr<View> View::superview() const { return superview_ ? superview_->shared_from_this() : nullptr; }

Window* View::windowOfThis() const { return superview_ ? superview_->windowOfThis() : nullptr; }

std::shared_ptr<Window> View::window() const {
  Window* w = windowOfThis();
  return w ? std::static_pointer_cast<Window>(w->shared_from_this()) : nullptr;
}

void View::addSubview(std::shared_ptr<View> view) { insertAt(std::move(view), subviews_.size()); }

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) { insertAt(std::move(view), index); }

void View::insertSubviewBelow(std::shared_ptr<View> view, const View& sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == &sibling; });
  // A sibling that is not found gives index size, so the view is appended last, frontmost for hit
  // testing.
  insertAt(std::move(view), static_cast<std::size_t>(it - subviews_.begin()));
}

void View::insertSubviewAbove(std::shared_ptr<View> view, const View& sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == &sibling; });
  insertAt(std::move(view), it == subviews_.end() ? subviews_.size() : static_cast<std::size_t>(it - subviews_.begin()) + 1);
}

void View::insertAt(std::shared_ptr<View> view, std::size_t index) {
  checkMainThread("View::addSubview");
  // Inserting a view into itself or into one of its own descendants is ignored, which keeps the
  // tree acyclic.
  if (!view || view.get() == this || isDescendantOf(*view)) return;  // no cycles
  // Read before the move, to tell whether the subtree changed window.
  Window* oldWindow = view->windowOfThis();
  if (view->superview_ == this) {
    // Reordering among the same siblings.
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    const auto from = static_cast<std::size_t>(it - subviews_.begin());
    subviews_.erase(it);
    // Erasing first shifts later indexes down: moving A of [A, B, C] to index 2 gives [B, A, C],
    // before the original item 2.
    if (index > from) --index;
  } else {
    // A view from another parent is removed there first, with that parent's willRemoveSubview
    // hook.
    view->detachFromSuperview();
    view->superview_ = this;
  }
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  // Hook order is the child's didMoveToSuperview, then the parent's didAddSubview, then the window
  // notice for the whole subtree.
  view->didMoveToSuperview();
  didAddSubview(*view);
  if (view->windowOfThis() != oldWindow) view->notifyMovedToWindow();
  setNeedsLayout();
}

void View::detachFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  parent->willRemoveSubview(*this);
  // The parent's vector may hold the last owning reference; the local copy keeps this view alive
  // until the function returns.
  auto self = shared_from_this();  // kept while leaving
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  superview_ = nullptr;
  parent->setNeedsLayout();
}

void View::removeFromSuperview() {
  checkMainThread("View::removeFromSuperview");
  if (!superview_) return;
  auto self = shared_from_this();
  const bool hadWindow = windowOfThis() != nullptr;
  // Any first responder in the subtree resigns, forcibly, while it can still reach the window.
  if (hadWindow) endEditing(true);
  detachFromSuperview();
  didMoveToSuperview();
  if (hadWindow) notifyMovedToWindow();
}

void View::notifyMovedToWindow() {
  didMoveToWindow();
  // Iterates a copy, since a didMoveToWindow hook may add or remove subviews.
  for (auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->notifyMovedToWindow();
}

void View::bringSubviewToFront(const View& view) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == &view; });
  if (it == subviews_.end()) return;
  // Copied out before the erase so the view is not released.
  auto keep = *it;
  subviews_.erase(it);
  subviews_.push_back(std::move(keep));
}

void View::sendSubviewToBack(const View& view) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == &view; });
  if (it == subviews_.end()) return;
  auto keep = *it;
  subviews_.erase(it);
  subviews_.insert(subviews_.begin(), std::move(keep));
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  // Searches depth-first, this view before its children and earlier subviews first, so the first
  // match found wins.
  if (tag_ == tag) return shared_from_this();
  for (auto& child : subviews_)
    if (auto found = child->viewWithTag(tag)) return found;
  return nullptr;
}

bool View::isDescendantOf(const View& view) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == &view) return true;
  return false;
}

bool View::isVisibleOnScreen() const {
  const View* v = this;
  for (; v; v = v->superview_) {
    // Being hidden, or nearly transparent (alpha under 0.01), at any level hides the view.
    if (v->hidden_ || v->alpha_ < 0.01) return false;
    // Stops on the root, so v ends as the topmost view, which must be the visible window itself.
    if (!v->superview_) break;
  }
  const Window* w = windowOfThis();
  return w && w == v && w->isVisible();
}

// --- Layout

void View::layoutIfNeeded() {
  checkMainThread("View::layoutIfNeeded");
  if (needsLayout_) {
    // Cleared before layoutSubviews, so a setNeedsLayout from inside it marks the view again for
    // the next pass.
    needsLayout_ = false;
    layoutSubviews();
  }
  // Children are laid out after the parent, over a copy of the list.
  for (auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->layoutIfNeeded();
}

Size View::sizeThatFits(Size) const { return bounds_.size; }

void View::sizeToFit() {
  // The current frame's origin is kept while its size becomes the fitting size.
  const Size fit = sizeThatFits(bounds_.size);
  const Rect f = frame();
  setFrame(Rect{f.origin, fit});
}

void View::draw(GraphicsContext&, const Rect&) {}

// --- Hit testing and coordinates

bool View::pointInside(Point point) const { return bounds_.contains(point); }

std::shared_ptr<View> View::hitTest(Point point) {
  // A hidden, non-interactive or nearly transparent view hides its whole subtree from touches.
  if (hidden_ || !interaction_ || alpha_ < 0.01) return nullptr;
  if (!pointInside(point)) return nullptr;
  // Frontmost subviews, last in the list, are tried first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    // The point goes into the child's bounds coordinates through the inverse of its transform to
    // the parent.
    const Point local = (*it)->transformToSuperview().inverted().apply(point);
    if (auto hit = (*it)->hitTest(local)) return hit;
  }
  return shared_from_this();
}

// E.g. bounds 0, 0, 100, 50 centred at (60, 40) with no transform maps (0, 0) to (−50, −25) and
// then to (10, 15), the frame's top-left.
AffineTransform View::transformToSuperview() const {
  // Bounds coordinates -> centred on the bounds -> transform -> the center.
  return AffineTransform::translation(-bounds_.midX(), -bounds_.midY())
      .concat(transform_)
      .concat(AffineTransform::translation(center_.x, center_.y));
}

AffineTransform View::toWindow() const {
  AffineTransform t;
  // The root's own transform is never applied: its coordinates are taken as window coordinates.
  for (const View* v = this; v && v->superview_; v = v->superview_) t = t.concat(v->transformToSuperview());
  return t;
}

Point View::convertPointTo(Point point, const View* other) const {
  const Point inWindow = toWindow().apply(point);
  // A null view stands for window coordinates.
  return other ? other->toWindow().inverted().apply(inWindow) : inWindow;
}

Point View::convertPointFrom(Point point, const View* other) const {
  const Point inWindow = other ? other->toWindow().apply(point) : point;
  return toWindow().inverted().apply(inWindow);
}

Rect View::convertRectTo(const Rect& rect, const View* other) const {
  const AffineTransform t = other ? toWindow().concat(other->toWindow().inverted()) : toWindow();
  return t.apply(rect);
}

Rect View::convertRectFrom(const Rect& rect, const View* other) const {
  const AffineTransform from = other ? other->toWindow() : AffineTransform();
  return from.concat(toWindow().inverted()).apply(rect);
}

// --- Gesture recognizers

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  checkMainThread("View::addGestureRecognizer");
  if (!recognizer) return;
  // A recognizer moves off its previous view before joining this one.
  if (recognizer->view_ && recognizer->view_ != this) recognizer->view_->removeGestureRecognizer(*recognizer);
  // Adding it again to the same view is a no-op.
  if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) != recognizers_.end()) return;
  recognizer->view_ = this;
  recognizers_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(const GestureRecognizer& recognizer) {
  auto it = std::find_if(recognizers_.begin(), recognizers_.end(), [&](const auto& r) { return r.get() == &recognizer; });
  if (it == recognizers_.end()) return;
  (*it)->view_ = nullptr;
  recognizers_.erase(it);
}

// --- First responder

bool View::becomeFirstResponder() {
  checkMainThread("View::becomeFirstResponder");
  Window* w = windowOfThis();
  // A view outside any window never becomes first responder.
  if (!canBecomeFirstResponder() || !w) return false;
  return w->makeFirstResponder(shared_from_this());
}

bool View::resignFirstResponder() {
  Window* w = windowOfThis();
  // Clears only when this view is the window's first responder; the base version always agrees.
  if (w && w->firstResponder().get() == this) w->clearFirstResponder();
  return true;
}

bool View::isFirstResponder() const {
  Window* w = windowOfThis();
  return w && w->firstResponder().get() == this;
}

bool View::endEditing(bool force) {
  Window* w = windowOfThis();
  if (!w) return true;
  auto responder = w->firstResponder();
  // Only a first responder inside this subtree is asked to resign.
  if (!responder || !responder->isDescendantOf(*this)) return true;
  const bool resigned = responder->resignFirstResponder();
  // Force clears it even when it refuses, and the result then reports success.
  if (!resigned && force) w->clearFirstResponder();
  return resigned || force;
}

// --- Animation

void View::animate(Duration duration, const std::function<void()>& changes,
                   std::function<void(bool finished)> completion) {
  animate(duration, Duration(0), changes, std::move(completion));
}

void View::animate(Duration duration, Duration delay, const std::function<void()>& changes,
                   std::function<void(bool finished)> completion) {
  checkMainThread("View::animate");
  // Changes take effect at once; nothing is interpolated.
  if (changes) changes();
  if (!completion) return;
  // Negative durations and delays count as zero; the completion always receives true, on the next
  // main-loop turn when the total is zero.
  const Duration wait = std::max(Duration(0), duration) + std::max(Duration(0), delay);
  auto finish = [completion = std::move(completion)] { completion(true); };
  if (wait <= Duration(0)) {
    RunLoop::main()->post(std::move(finish));
  } else {
    RunLoop::main()->schedule(wait, std::move(finish));
  }
}

}  // namespace platform
