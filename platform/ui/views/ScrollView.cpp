/*
 * Scrolls by moving the bounds' origin. setContentOffset is reached directly, through
 * scrollRectToVisible, or through the driver's dragTo and scrollToTopFromStatusBar; it sets the
 * bounds, marks layout, runs the subclass hook and then the weakly held delegate. Reachable
 * offsets come from the insets and content size, and an animated change only defers the delegate's
 * end-of-animation call to the main run loop.
 */
#include "platform/ui/views/ScrollView.h"

#include <algorithm>

#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"

namespace platform {

ScrollView::ScrollView(Rect frame) : View(frame) { setClipsToBounds(true); }

void ScrollView::setContentSize(Size size) {
  checkMainThread("ScrollView::setContentSize");
  contentSize_ = size;
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  checkMainThread("ScrollView::setContentOffset");
  Rect b = bounds();
  // An unchanged offset calls no hook and no delegate, not even the posted end of animation.
  if (b.origin == offset) return;
  b.origin = offset;
  setBounds(b);
  setNeedsLayout();
  didChangeContentOffset();
  // Keeps the view alive while the delegate runs.
  auto self = std::static_pointer_cast<ScrollView>(shared_from_this());
  if (auto d = scrollDelegate()) d->scrollViewDidScroll(*this);
  if (animated)
    RunLoop::main()->post([weak = std::weak_ptr<ScrollView>(self)] {
      if (auto s = weak.lock())
        if (auto d = s->scrollDelegate()) d->scrollViewDidEndScrollingAnimation(*s);
    });
}

void ScrollView::setContentInset(EdgeInsets inset) {
  checkMainThread("ScrollView::setContentInset");
  inset_ = inset;
}

Point ScrollView::minimumContentOffset() const { return {-inset_.left, -inset_.top}; }

Point ScrollView::maximumContentOffset() const {
  const Size size = bounds().size;
  const Point minimum = minimumContentOffset();
  // E.g. content 1000 high, bounds 400 and bottom inset 50 give 650; content shorter than the
  // bounds stays at the minimum.
  return {std::max(minimum.x, contentSize_.width + inset_.right - size.width),
          std::max(minimum.y, contentSize_.height + inset_.bottom - size.height)};
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
  setContentOffset(offsetShowing(rect), animated);
}

Point ScrollView::offsetShowing(const Rect& rect) const {
  const Rect visible = inset_.inset(bounds());
  Point offset = contentOffset();
  // Scrolls by the smaller of the overflow and the gap to the top, so a rect taller than the
  // visible area shows its top. With visible 0...400, rect 350...450 moves 50 and rect 100...600
  // moves 100.
  if (rect.minY() < visible.minY()) offset.y -= visible.minY() - rect.minY();
  else if (rect.maxY() > visible.maxY()) offset.y += std::min(rect.maxY() - visible.maxY(), rect.minY() - visible.minY());
  if (rect.minX() < visible.minX()) offset.x -= visible.minX() - rect.minX();
  else if (rect.maxX() > visible.maxX()) offset.x += std::min(rect.maxX() - visible.maxX(), rect.minX() - visible.minX());
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  return {std::clamp(offset.x, lo.x, hi.x), std::clamp(offset.y, lo.y, hi.y)};
}

bool ScrollView::dragTo(Point offset) {
  checkMainThread("ScrollView::dragTo");
  if (!scrollEnabled_) return false;
  auto self = shared_from_this();
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  // Set around the move so the delegate's did-scroll call sees isDragging; the drag never animates
  // and always reports no deceleration.
  dragging_ = true;
  if (auto d = scrollDelegate()) d->scrollViewWillBeginDragging(*this);
  setContentOffset(Point{std::clamp(offset.x, lo.x, hi.x), std::clamp(offset.y, lo.y, hi.y)});
  dragging_ = false;
  if (auto d = scrollDelegate()) d->scrollViewDidEndDragging(*this, false);
  return true;
}

}  // namespace platform

namespace platform {

bool ScrollView::scrollToTopFromStatusBar() {
  checkMainThread("ScrollView::scrollToTopFromStatusBar");
  if (!scrollsToTop_) return false;
  auto self = std::static_pointer_cast<ScrollView>(shared_from_this());
  if (auto d = scrollDelegate(); d && !d->scrollViewShouldScrollToTop(*this)) return false;
  const Point top{contentOffset().x, minimumContentOffset().y};
  // The did-scroll-to-top call is posted even when the view is already at the top.
  if (contentOffset() != top) setContentOffset(top, true);
  RunLoop::main()->post([weak = std::weak_ptr<ScrollView>(self)] {
    if (auto s = weak.lock())
      if (auto d = s->scrollDelegate()) d->scrollViewDidScrollToTop(*s);
  });
  return true;
}

}  // namespace platform
