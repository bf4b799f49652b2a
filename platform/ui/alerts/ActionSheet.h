#pragma once
// ActionSheet offers a choice of actions: on a phone a stack of buttons
// sliding up from the bottom of the screen, on a tablet a box pointing at
// the button, rectangle or bar item it came from (where the cancel button
// is not shown: tapping outside stands for it). Buttons are numbered as the
// platform numbers them: the destructive button 0 when given, then the
// others in order, then the cancel button, then any added later. A tap
// tells the delegate (held weakly), then the sheet goes; "did" messages
// come on the next turn of the main loop. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/navigation/PopoverFrame.h"

namespace platform {

class ActionSheet;
class BarButtonItem;

class ActionSheetDelegate {
 public:
  virtual ~ActionSheetDelegate() = default;
  virtual void clickedButtonAtIndex(ActionSheet&, int /*buttonIndex*/) {}
  virtual void actionSheetCancel(ActionSheet&) {}
  virtual void willPresentActionSheet(ActionSheet&) {}
  virtual void didPresentActionSheet(ActionSheet&) {}
  virtual void willDismissWithButtonIndex(ActionSheet&, int /*buttonIndex*/) {}
  virtual void didDismissWithButtonIndex(ActionSheet&, int /*buttonIndex*/) {}
};

class ActionSheet : public AlertPanel {
 public:
  ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate = {},
              std::optional<std::string> cancelButtonTitle = std::nullopt,
              std::optional<std::string> destructiveButtonTitle = std::nullopt,
              std::vector<std::string> otherButtonTitles = {});

  void setDelegate(std::weak_ptr<ActionSheetDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ActionSheetDelegate> delegate() const { return delegate_.lock(); }

  int destructiveButtonIndex() const { return destructiveIndex_; }
  void setDestructiveButtonIndex(int index) { destructiveIndex_ = index; }
  int firstOtherButtonIndex() const;

  void showInView(const View& view);
  // `rect` in `view`'s coordinates.
  void showFromRect(const Rect& rect, const View& view, bool animated);
  void showFromBarButtonItem(const BarButtonItem& item, bool animated);
  void dismissWithClickedButtonIndex(int index, bool animated);
  bool tapButton(int index) override;
  std::optional<int> buttonIndexAtPoint(Point point) const override;
  std::optional<Rect> buttonFrame(int index) const override;
  // The user taps outside a sheet shown as a popover: as its cancel button
  // (index -1 when it has none). False on a phone, where a sheet covers
  // the screen, and when the sheet is not on top.
  bool tapOutside();
  bool dimsWhatLiesBelow() const override { return !asPopover(); }

  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 protected:
  Rect placement(Size window) const override;

 private:
  void present(std::optional<Rect> anchor);
  // The buttons shown, in order from the top (no cancel button on a tablet).
  std::vector<int> shownButtons() const;
  // Each shown button with the band it is drawn in, from the top.
  struct Row {
    int index;
    Rect frame;
  };
  std::vector<Row> buttonRows() const;
  double titleHeight() const;
  bool asPopover() const;
  double contentHeight() const;

  std::weak_ptr<ActionSheetDelegate> delegate_;
  int destructiveIndex_ = -1;
  std::optional<Rect> anchor_;  // in the window, for a tablet's box
  mutable PopoverPlacement popover_;
};

}  // namespace platform
