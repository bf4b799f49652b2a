#pragma once
// PopoverController shows a screen (its content controller) in a box that
// floats over a tablet's window and points with an arrow at the rectangle
// or bar item it came from. A tap anywhere outside the box dismisses it
// unless the delegate (held weakly) declines, and the delegate hears that
// it was dismissed; dismissing it in code tells the delegate nothing, as on
// the platform. The content controller appears and disappears with it.
//
// Refused, logged and listed (see base/Refusals.h) where the platform raises or
// crashes: presenting on a phone (popovers are for tablets only), and from
// a view or bar item that is not on screen. A refused presentation shows
// nothing and answers false. A popover stays alive while it is shown, even
// when its owner lets go of it (the platform would crash).
//
// Easy to get wrong: make it with std::make_shared; main thread only.

#include <memory>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/ui/navigation/PopoverFrame.h"

namespace platform {

class BarButtonItem;
class PopoverController;
class View;
class ViewController;

class PopoverControllerDelegate {
 public:
  virtual ~PopoverControllerDelegate() = default;
  // A tap outside the box: whether it goes.
  virtual bool popoverControllerShouldDismissPopover(PopoverController&) { return true; }
  // It went after a tap outside.
  virtual void popoverControllerDidDismissPopover(PopoverController&) {}
};

class PopoverController : public std::enable_shared_from_this<PopoverController> {
 public:
  explicit PopoverController(std::shared_ptr<ViewController> content);
  ~PopoverController();
  PopoverController(const PopoverController&) = delete;
  PopoverController& operator=(const PopoverController&) = delete;

  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  void setContentViewController(std::shared_ptr<ViewController> content, bool animated = false);
  // The content's size, without the box's border; 320 x 480 unless set.
  Size popoverContentSize() const { return contentSize_; }
  void setPopoverContentSize(Size size, bool animated = false);
  void setDelegate(std::weak_ptr<PopoverControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  // Views that stay usable while the popover is shown.
  void setPassthroughViews(std::vector<std::weak_ptr<View>> views) { passthrough_ = std::move(views); }
  const std::vector<std::weak_ptr<View>>& passthroughViews() const { return passthrough_; }

  bool isPopoverVisible() const;
  // The way the arrow points while shown; unknown otherwise.
  PopoverArrowDirection popoverArrowDirection() const;

  // `rect` in `view`'s coordinates; a popover already shown moves there.
  bool presentPopoverFromRect(const Rect& rect, const View& view, PopoverArrowDirection permitted, bool animated);
  bool presentPopoverFromBarButtonItem(const BarButtonItem& item, PopoverArrowDirection permitted, bool animated);
  void dismissPopoverAnimated(bool animated);

  // --- The driver's side
  // The user taps outside the box (see the class comment); false when it
  // is not shown.
  bool tapOutside();
  // The popovers shown, oldest first.
  static std::vector<std::shared_ptr<PopoverController>> visiblePopovers();
  // Whether `view` is the area around a shown popover, which takes the
  // taps meant for what lies under it.
  static bool isPopoverSurroundings(const View& view);
  // Takes every popover away without telling anyone. For tests.
  static void removeAllPopovers();

 private:
  class Surroundings;
  class Box;
  bool present(const Rect& anchorInWindow, const std::shared_ptr<class Window>& window, PopoverArrowDirection permitted,
               bool animated);
  void place();

  std::shared_ptr<ViewController> content_;
  Size contentSize_{320, 480};
  std::weak_ptr<PopoverControllerDelegate> delegate_;
  std::vector<std::weak_ptr<View>> passthrough_;
  std::shared_ptr<Surroundings> surroundings_;  // while shown: holds the box, and the box holds this
  std::shared_ptr<Box> box_;
  Rect anchor_;
  PopoverArrowDirection permitted_ = kPopoverArrowDirectionAny;
};

}  // namespace platform
