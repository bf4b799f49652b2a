#pragma once
// View is a rectangle of the interface: geometry (frame, bounds, center,
// transform), appearance (alpha, hidden, background colour, clipping), a
// tree of subviews, layout (autoresizing, layoutSubviews), drawing into a
// GraphicsContext, hit testing and gesture recognizers. Screens are built
// from views in code; the driver taps, prints and renders them.
//
// Easy to get wrong:
// - Views belong to the main thread (checked in debug builds).
// - A view is owned by its superview (and whoever else holds it); the
//   superview is a back reference, cleared when the superview goes away.
//   Make views with std::make_shared; do not add subviews that need
//   shared_from_this() from a constructor (adding a subview there is fine).
// - animate() applies the changes at once; only its completion waits for
//   the duration, on the platform clock (tests advance a manual clock).
// - Layout runs on layoutIfNeeded(), which the driver calls before it
//   prints, renders or taps; setNeedsLayout() only marks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Geometry.h"
#include "platform/ui/drawing/Color.h"

namespace platform {

class GestureRecognizer;
class GraphicsContext;
class ViewController;
class Window;

// How a view follows a change of its superview's size.
using AutoresizingMask = unsigned;
inline constexpr AutoresizingMask kAutoresizingNone = 0;
inline constexpr AutoresizingMask kAutoresizingFlexibleLeftMargin = 1 << 0;
inline constexpr AutoresizingMask kAutoresizingFlexibleWidth = 1 << 1;
inline constexpr AutoresizingMask kAutoresizingFlexibleRightMargin = 1 << 2;
inline constexpr AutoresizingMask kAutoresizingFlexibleTopMargin = 1 << 3;
inline constexpr AutoresizingMask kAutoresizingFlexibleHeight = 1 << 4;
inline constexpr AutoresizingMask kAutoresizingFlexibleBottomMargin = 1 << 5;

// How a view's content (an image) fills its bounds; the platform's numbers.
enum class ContentMode {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
  TopLeft = 9,
  TopRight = 10,
  BottomLeft = 11,
  BottomRight = 12,
};

// Where `content` goes in `bounds` under `mode`.
Rect placeContent(Size content, const Rect& bounds, ContentMode mode);

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // --- Geometry. The frame is the bounds turned by the transform around
  // the center, in the superview's coordinates.
  Rect frame() const;
  void setFrame(const Rect& frame);
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds);
  Point center() const { return center_; }
  void setCenter(Point center);
  AffineTransform transform() const { return transform_; }
  void setTransform(const AffineTransform& transform);

  // --- Appearance
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  // Clear unless set.
  const Color& backgroundColor() const { return background_; }
  void setBackgroundColor(const Color& color);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  bool clipsToBounds() const { return clips_; }
  void setClipsToBounds(bool clips);
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode);
  // The tint of controls; inherited from the superview unless set.
  Color tintColor() const;
  void setTintColor(std::optional<Color> color);
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  // What a screen reader says for a view that shows no text of its own (a
  // button with only an image); empty when its text says it.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  bool isUserInteractionEnabled() const { return interaction_; }
  void setUserInteractionEnabled(bool enabled) { interaction_ = enabled; }
  // Off unless set; the driver's touches are one finger at a time anyway.
  bool isMultipleTouchEnabled() const { return multipleTouch_; }
  void setMultipleTouchEnabled(bool enabled) { multipleTouch_ = enabled; }
  AutoresizingMask autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(AutoresizingMask mask) { autoresizing_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

  // --- The tree
  std::shared_ptr<View> superview() const;
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // The window the view is in, or null.
  std::shared_ptr<Window> window() const;
  // Adds on top of the other subviews, first leaving any other superview.
  void addSubview(std::shared_ptr<View> view);
  void insertSubview(std::shared_ptr<View> view, std::size_t index);
  void insertSubviewBelow(std::shared_ptr<View> view, const View& sibling);
  void insertSubviewAbove(std::shared_ptr<View> view, const View& sibling);
  void removeFromSuperview();
  void bringSubviewToFront(const View& view);
  void sendSubviewToBack(const View& view);
  // This view or the first descendant (depth first) with the tag.
  std::shared_ptr<View> viewWithTag(int tag);
  bool isDescendantOf(const View& view) const;
  // Visible on screen: in a window, neither it nor an ancestor hidden or
  // (nearly) transparent.
  bool isVisibleOnScreen() const;

  // Hooks, called on the view itself.
  virtual void didAddSubview(View&) {}
  virtual void willRemoveSubview(View&) {}
  virtual void didMoveToSuperview() {}
  virtual void didMoveToWindow() {}

  // --- Layout
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  // Lays out this view and then its subviews, each where marked.
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  // The size that suits the view within `size`; its current size unless
  // the class knows better.
  virtual Size sizeThatFits(Size size) const;
  void sizeToFit();

  // --- Drawing. draw() paints the view's own content (after its
  // background) in its bounds' coordinates; subviews are drawn on top.
  void setNeedsDisplay() { ++displayRequests_; }
  int displayRequests() const { return displayRequests_; }
  virtual void draw(GraphicsContext& context, const Rect& rect);

  // --- Hit testing and coordinates
  // The deepest visible, interactive view under `point` (in this view's
  // bounds coordinates), or null.
  virtual std::shared_ptr<View> hitTest(Point point);
  virtual bool pointInside(Point point) const;
  // A point or rectangle in this view's coordinates in `other`'s (the
  // window's when null), and back.
  Point convertPointTo(Point point, const View* other) const;
  Point convertPointFrom(Point point, const View* other) const;
  Rect convertRectTo(const Rect& rect, const View* other) const;
  Rect convertRectFrom(const Rect& rect, const View* other) const;
  // Maps this view's bounds coordinates to its superview's.
  AffineTransform transformToSuperview() const;

  // --- Gesture recognizers
  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  void removeGestureRecognizer(const GestureRecognizer& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

  // --- First responder
  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  // Resigns whichever first responder lies in this view's subtree.
  bool endEditing(bool force);

  // --- Animation. The changes apply now; the completion runs with true
  // once `duration` (after `delay`) has passed on the platform clock, on
  // the main thread (on the next turn of the main loop for no duration).
  static void animate(Duration duration, const std::function<void()>& changes,
                      std::function<void(bool finished)> completion = {});
  static void animate(Duration duration, Duration delay, const std::function<void()>& changes,
                      std::function<void(bool finished)> completion);

  // --- For the driver. One line (or several) saying what the view shows,
  // empty for a view that shows nothing of its own; printsSubviews false
  // when the text already covers the subviews.
  virtual std::string printedText() const { return {}; }
  virtual bool printsSubviews() const { return true; }
  // Set on parts that their owner prints itself (a cell's own labels).
  void setPrintedByOwner(bool on) { printedByOwner_ = on; }
  bool isPrintedByOwner() const { return printedByOwner_; }

  // The controller whose view this is, if any.
  std::shared_ptr<ViewController> viewController() const { return controller_.lock(); }

 protected:
  // For a subclass that lays itself out or redraws on a change.
  virtual void boundsDidChange(Size oldSize);
  // The window a view is in (the view itself for a window).
  virtual Window* windowOfThis() const;

 private:
  friend class ViewController;
  friend class Window;
  void insertAt(std::shared_ptr<View> view, std::size_t index);
  void detachFromSuperview();
  void autoresize(Size oldSize, Size newSize);
  void notifyMovedToWindow();
  AffineTransform toWindow() const;

  Rect bounds_;
  Point center_;
  AffineTransform transform_;
  double alpha_ = 1;
  bool hidden_ = false;
  Color background_;
  bool opaque_ = true;
  bool clips_ = false;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  std::optional<Color> tint_;
  int tag_ = 0;
  std::string accessibilityLabel_;
  bool interaction_ = true;
  bool multipleTouch_ = false;
  AutoresizingMask autoresizing_ = kAutoresizingNone;
  bool autoresizesSubviews_ = true;
  bool needsLayout_ = true;
  int displayRequests_ = 0;
  bool printedByOwner_ = false;

  View* superview_ = nullptr;  // cleared by the superview when it goes
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::weak_ptr<ViewController> controller_;
};

}  // namespace platform
