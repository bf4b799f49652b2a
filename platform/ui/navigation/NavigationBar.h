#pragma once
// NavigationBar is the bar across the top of a screen: the title of the
// top navigation item in the middle, its left items or a back button on
// the left (titled after the item below: its back item, else its title,
// else "Back"), its right items on the right. A navigation controller keeps
// one in step with its screens; a screen may also place one of its own and
// push and pop items itself.
//
// Easy to get wrong: the delegate is held weakly; tapping the back button
// of a standalone bar asks the delegate and pops an item, while a
// controller's bar pops the screen. Main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"

namespace platform {

class NavigationBar;

class NavigationBarDelegate {
 public:
  virtual ~NavigationBarDelegate() = default;
  virtual bool shouldPopItem(NavigationBar&, NavigationItem&) { return true; }
  virtual void didPopItem(NavigationBar&, NavigationItem&) {}
  virtual bool shouldPushItem(NavigationBar&, NavigationItem&) { return true; }
  virtual void didPushItem(NavigationBar&, NavigationItem&) {}
};

// The platform's numbers.
enum class BarStyle { Default = 0, Black = 1 };

// Height of the bar: 44 points, 32 in landscape on a phone.
inline constexpr double kNavigationBarHeight = 44;
inline constexpr double kNavigationBarCompactHeight = 32;

class NavigationBar : public View {
 public:
  explicit NavigationBar(Rect frame = {});

  const std::vector<std::shared_ptr<NavigationItem>>& items() const { return items_; }
  void setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool animated = false);
  std::shared_ptr<NavigationItem> topItem() const { return items_.empty() ? nullptr : items_.back(); }
  // The item below the top one, whose title the back button shows.
  std::shared_ptr<NavigationItem> backItem() const;
  void pushNavigationItem(std::shared_ptr<NavigationItem> item, bool animated);
  std::shared_ptr<NavigationItem> popNavigationItem(bool animated);

  void setDelegate(std::weak_ptr<NavigationBarDelegate> delegate) { delegate_ = std::move(delegate); }
  BarStyle barStyle() const { return style_; }
  void setBarStyle(BarStyle style) { style_ = style; }
  // The colour of the bar itself (the platform's light grey unless set).
  const std::optional<Color>& barTintColor() const { return barTint_; }
  void setBarTintColor(std::optional<Color> color) { barTint_ = std::move(color); }
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent) { translucent_ = translucent; }

  // What the back button shows, or nullopt when there is none.
  std::optional<std::string> backButtonTitle() const;
  // The item with this text (the back button counts as its title); null
  // when none is shown.
  std::shared_ptr<BarButtonItem> itemTitled(const std::string& title) const;
  // The user taps the back button: pops (asking the delegate) or, inside a
  // navigation controller, pops the screen. False when there is none.
  bool tapBackButton();
  // Where each shown item sits (in the bar's coordinates), for drawing.
  struct Placed {
    std::shared_ptr<BarButtonItem> item;  // null for the back button
    Rect frame;
    std::string text;
  };
  std::vector<Placed> placedItems() const;

  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 private:
  friend class NavigationController;
  std::vector<std::shared_ptr<NavigationItem>> items_;
  std::weak_ptr<NavigationBarDelegate> delegate_;
  std::function<void()> popHandler_;  // set by a navigation controller
  BarStyle style_ = BarStyle::Default;
  std::optional<Color> barTint_;
  bool translucent_ = true;
  std::vector<std::shared_ptr<View>> placedViews_;  // title and custom views added to the bar
};

// Where a bar item is on screen: in the window's coordinates of the first
// shown navigation bar that places it; nullopt when none does.
std::optional<Rect> frameOfBarButtonItemOnScreen(const BarButtonItem& item);

}  // namespace platform
