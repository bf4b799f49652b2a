#pragma once
// ScrollView shows a part of a larger content: its bounds' origin is the
// content offset, so subviews placed in content coordinates move as it
// scrolls. Insets add room around the content (for bars lying over it).
// There are no fingers here: the driver drags it to an offset, which tells
// the delegate (held weakly) as a drag would, and taps the status bar,
// which scrolls the one scroll view on screen that scrolls to the top.
// Main thread only.

#include <memory>

#include "platform/ui/views/View.h"

namespace platform {

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView&) {}
  virtual void scrollViewWillBeginDragging(ScrollView&) {}
  virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
  virtual void scrollViewDidEndDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
  // A tap on the status bar: whether to scroll to the top, and that it did.
  virtual bool scrollViewShouldScrollToTop(ScrollView&) { return true; }
  virtual void scrollViewDidScrollToTop(ScrollView&) {}
};

class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {});

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  Point contentOffset() const { return bounds().origin; }
  // Tells the delegate it scrolled; an animated change also ends its
  // scrolling animation on the next turn of the main loop.
  void setContentOffset(Point offset, bool animated = false);
  EdgeInsets contentInset() const { return inset_; }
  void setContentInset(EdgeInsets inset);
  EdgeInsets scrollIndicatorInsets() const { return indicatorInset_; }
  void setScrollIndicatorInsets(EdgeInsets inset) { indicatorInset_ = inset; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled) { scrollEnabled_ = enabled; }
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces) { bounces_ = bounces; }
  bool isPagingEnabled() const { return paging_; }
  void setPagingEnabled(bool paging) { paging_ = paging; }
  bool showsVerticalScrollIndicator() const { return showsVertical_; }
  void setShowsVerticalScrollIndicator(bool shows) { showsVertical_ = shows; }
  bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
  void setShowsHorizontalScrollIndicator(bool shows) { showsHorizontal_ = shows; }
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool on) { scrollsToTop_ = on; }
  // Whether a touch waits to tell a scroll from a tap before it reaches
  // the content, and whether a scroll may take back a touch the content
  // has. Kept for the screens that set them; the driver's taps and drags
  // are told apart already.
  bool delaysContentTouches() const { return delaysContentTouches_; }
  void setDelaysContentTouches(bool on) { delaysContentTouches_ = on; }
  bool canCancelContentTouches() const { return canCancelContentTouches_; }
  void setCanCancelContentTouches(bool on) { canCancelContentTouches_ = on; }
  bool isDragging() const { return dragging_; }
  bool isTracking() const { return dragging_; }
  bool isDecelerating() const { return false; }
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { scrollDelegate_ = std::move(delegate); }

  // The offsets scrolling can reach: from minus the top and left insets to
  // where the content's far edge plus its inset meets the bounds' edge.
  Point minimumContentOffset() const;
  Point maximumContentOffset() const;
  // Scrolls as little as needed to show the rectangle (content coordinates).
  void scrollRectToVisible(const Rect& rect, bool animated);
  // The offset scrollRectToVisible moves to, held to the reachable range.
  Point offsetShowing(const Rect& rect) const;

  // The driver's side: a drag that ends at `offset`, held to the reachable
  // range. False when scrolling is disabled.
  bool dragTo(Point offset);
  // The status bar is tapped: back to the top (animated) when the view
  // scrolls to the top and its delegate agrees; false otherwise.
  bool scrollToTopFromStatusBar();

 protected:
  std::shared_ptr<ScrollViewDelegate> scrollDelegate() const { return scrollDelegate_.lock(); }
  // Called after every change of offset, before the delegate hears of it.
  virtual void didChangeContentOffset() {}

 private:
  Size contentSize_;
  EdgeInsets inset_;
  EdgeInsets indicatorInset_;
  bool scrollEnabled_ = true;
  bool bounces_ = true;
  bool paging_ = false;
  bool showsVertical_ = true;
  bool showsHorizontal_ = true;
  bool scrollsToTop_ = true;
  bool delaysContentTouches_ = true;
  bool canCancelContentTouches_ = true;
  bool dragging_ = false;
  std::weak_ptr<ScrollViewDelegate> scrollDelegate_;
};

}  // namespace platform
